#pragma once
// Request records of the code review's administration routes, each with its
// JSON form declared once (fields()). Keys match without regard to letter
// case, unknown keys are ignored and a value of the wrong JSON type throws.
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

    static const api::Fields<ProjectSaveRequest>& fields();
};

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

    static const api::Fields<ProjectPageParams>& fields();
};

struct TaskPageParams {
    db::PageInfo PageInfo;
    int64_t ProjectID = 0;
    std::string EventType;
    std::string Status;
    std::string Keyword;

    static const api::Fields<TaskPageParams>& fields();
};

struct RetryTaskParams {
    int64_t id = 0;

    static const api::Fields<RetryTaskParams>& fields();
};

using api::IdsReq;

struct PushChannelRequest {
    int64_t id = 0;
    std::string type;
    std::string name;
    bool enabled = false;
    std::map<std::string, std::string> config;

    static const api::Fields<PushChannelRequest>& fields();
};

struct PushChannelsSaveRequest {
    int64_t projectId = 0;
    std::vector<PushChannelRequest> channels;

    static const api::Fields<PushChannelsSaveRequest>& fields();
};

struct PushChannelTestRequest {
    int64_t projectId = 0;
    PushChannelRequest channel;

    static const api::Fields<PushChannelTestRequest>& fields();
};

}  // namespace dv::review
