#pragma once
// The bodies and parameters of the WeChat bot's handlers. IDs travel as
// decimal texts; keys match without regard to letter case.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/db/db.h"

namespace dv::wechat {

struct BotPageParams {
    db::PageInfo PageInfo;
    std::string Keyword;
    std::string Status;
};

struct BotListParams {
    std::string Name;
    std::string Status;
    std::optional<bool> Enabled;  // absent or null: no filter
};

struct BindStartRequest {
    std::string Name;
    int64_t BotID = 0;  // a bot to bind again; 0 for a new one
};

struct BindStartParams {
    db::Creator Caller;  // from the token claims
    bool HasCaller = false;
    BindStartRequest Request;
};

struct BindStatusParams {
    std::string SessionID;
};

struct BotIDRequest {
    int64_t ID = 0;
};

struct RenameRequest {
    int64_t ID = 0;
    std::string Name;
};

struct SetEnabledRequest {
    int64_t ID = 0;
    bool Enabled = false;
};

struct ContactListParams {
    int64_t BotID = 0;
};

struct MessagePageParams {
    db::PageInfo PageInfo;
    int64_t BotID = 0;
    std::string UserID;
};

struct SendMessageRequest {
    int64_t BotID = 0;
    std::string UserID;
    std::string Content;
};

struct WebhookCredentialsRequest {
    int64_t ID = 0;
    bool RotateSecret = false;
};

struct WebhookCredentialsParams {
    std::string BaseURL;  // of the current request (requestContextBaseURL)
    bool HasContext = false;
    WebhookCredentialsRequest Request;
};

struct WebhookPushRequest {
    std::string UserID;
    std::string Content;
};

void from_json(const nlohmann::json& j, BotPageParams& p);
void from_json(const nlohmann::json& j, BotListParams& p);
void from_json(const nlohmann::json& j, BindStartRequest& p);
void from_json(const nlohmann::json& j, BotIDRequest& p);
void from_json(const nlohmann::json& j, RenameRequest& p);
void from_json(const nlohmann::json& j, SetEnabledRequest& p);
void from_json(const nlohmann::json& j, MessagePageParams& p);
void from_json(const nlohmann::json& j, SendMessageRequest& p);
void from_json(const nlohmann::json& j, WebhookCredentialsRequest& p);
void from_json(const nlohmann::json& j, WebhookPushRequest& p);

}  // namespace dv::wechat
