#pragma once
// The bodies and parameters of the WeChat bot's handlers. Each body declares
// its JSON form once (fields()): IDs travel as decimal texts, keys match
// without regard to letter case.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/api/json.h"
#include "core/db/db.h"

namespace dv::wechat {

struct BotPageParams {
    db::PageInfo PageInfo;
    std::string Keyword;
    std::string Status;

    static const api::Fields<BotPageParams>& fields();
};

struct BotListParams {
    std::string Name;
    std::string Status;
    std::optional<bool> Enabled;  // absent or null: no filter

    static const api::Fields<BotListParams>& fields();
};

struct BindStartRequest {
    std::string Name;
    int64_t BotID = 0;  // a bot to bind again; 0 for a new one

    static const api::Fields<BindStartRequest>& fields();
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

    static const api::Fields<BotIDRequest>& fields();
};

struct RenameRequest {
    int64_t ID = 0;
    std::string Name;

    static const api::Fields<RenameRequest>& fields();
};

struct SetEnabledRequest {
    int64_t ID = 0;
    bool Enabled = false;

    static const api::Fields<SetEnabledRequest>& fields();
};

struct ContactListParams {
    int64_t BotID = 0;
};

struct MessagePageParams {
    db::PageInfo PageInfo;
    int64_t BotID = 0;
    std::string UserID;

    static const api::Fields<MessagePageParams>& fields();
};

struct SendMessageRequest {
    int64_t BotID = 0;
    std::string UserID;
    std::string Content;

    static const api::Fields<SendMessageRequest>& fields();
};

struct WebhookCredentialsRequest {
    int64_t ID = 0;
    bool RotateSecret = false;

    static const api::Fields<WebhookCredentialsRequest>& fields();
};

struct WebhookCredentialsParams {
    std::string BaseURL;  // of the current request (requestContextBaseURL)
    bool HasContext = false;
    WebhookCredentialsRequest Request;
};

struct WebhookPushRequest {
    std::string UserID;
    std::string Content;

    static const api::Fields<WebhookPushRequest>& fields();
};

}  // namespace dv::wechat
