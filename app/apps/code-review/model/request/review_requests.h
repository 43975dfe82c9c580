#pragma once
// Request records of the code review's administration routes. Keys match
// without regard to letter case, unknown keys are ignored and a value of the
// wrong JSON type throws.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/api/json.h"

#include "app/apps/code-review/model/review_models.h"
#include "core/db/page.h"

namespace dv::http {
class Context;
}

namespace dv::review {

// A project as sent by the editor, with the only three ways to set its
// secrets (the sealed columns are never read from JSON).
struct ProjectSaveRequest {
    Project project;
    std::string webhookSecret;
    std::string repositoryToken;
    bool rotateWebhookSecret = false;
};
void from_json(const nlohmann::json& j, ProjectSaveRequest& r);

// What the save of a project hands to the service.
struct ProjectSaveParams {
    const http::Context* Ctx = nullptr;  // the caller's claims and the base URL
    Project* project = nullptr;
    std::string WebhookSecret;
    std::string RepositoryToken;
    bool RotateWebhookSecret = false;
};

struct ProjectPageParams {
    db::PageInfo PageInfo;
    std::string Keyword;
    std::string Provider;
    uint32_t Status = 0;
};
void from_json(const nlohmann::json& j, ProjectPageParams& p);

struct TaskPageParams {
    db::PageInfo PageInfo;
    int64_t ProjectID = 0;
    std::string EventType;
    std::string Status;
    std::string Keyword;
};
void from_json(const nlohmann::json& j, TaskPageParams& p);

struct RetryTaskParams {
    int64_t id = 0;
};
void from_json(const nlohmann::json& j, RetryTaskParams& p);

using api::IdsReq;

struct PushChannelRequest {
    int64_t id = 0;
    std::string type;
    std::string name;
    bool enabled = false;
    std::map<std::string, std::string> config;
};
void from_json(const nlohmann::json& j, PushChannelRequest& r);

struct PushChannelsSaveRequest {
    int64_t projectId = 0;
    std::vector<PushChannelRequest> channels;
};
void from_json(const nlohmann::json& j, PushChannelsSaveRequest& r);

struct PushChannelTestRequest {
    int64_t projectId = 0;
    PushChannelRequest channel;
};
void from_json(const nlohmann::json& j, PushChannelTestRequest& r);

}  // namespace dv::review
