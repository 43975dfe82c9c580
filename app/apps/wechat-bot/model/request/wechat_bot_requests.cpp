#include "app/apps/wechat-bot/model/request/wechat_bot_requests.h"

#include "app/ai/model/request/ai_requests.h"
#include "core/api/json.h"
#include "core/error.h"

namespace dv::wechat {

namespace {

using api::readId;

using api::requireObject;

}  // namespace

void from_json(const nlohmann::json& j, BotPageParams& p) {
    requireObject(j);
    from_json(j, p.PageInfo);
    api::read(j, "keyword", p.Keyword);
    api::read(j, "status", p.Status);
}

void from_json(const nlohmann::json& j, BotListParams& p) {
    requireObject(j);
    api::read(j, "name", p.Name);
    api::read(j, "status", p.Status);
    if (const auto* v = api::findKey(j, "enabled"); v && !v->is_null()) {
        bool b = false;
        api::read(j, "enabled", b);
        p.Enabled = b;
    }
}

void from_json(const nlohmann::json& j, BindStartRequest& p) {
    requireObject(j);
    api::read(j, "name", p.Name);
    readId(j, "botId", p.BotID);
}

void from_json(const nlohmann::json& j, BotIDRequest& p) {
    requireObject(j);
    readId(j, "id", p.ID);
}

void from_json(const nlohmann::json& j, RenameRequest& p) {
    requireObject(j);
    readId(j, "id", p.ID);
    api::read(j, "name", p.Name);
}

void from_json(const nlohmann::json& j, SetEnabledRequest& p) {
    requireObject(j);
    readId(j, "id", p.ID);
    api::read(j, "enabled", p.Enabled);
}

void from_json(const nlohmann::json& j, MessagePageParams& p) {
    requireObject(j);
    from_json(j, p.PageInfo);
    readId(j, "botId", p.BotID);
    api::read(j, "userId", p.UserID);
}

void from_json(const nlohmann::json& j, SendMessageRequest& p) {
    requireObject(j);
    readId(j, "botId", p.BotID);
    api::read(j, "userId", p.UserID);
    api::read(j, "content", p.Content);
}

void from_json(const nlohmann::json& j, WebhookCredentialsRequest& p) {
    requireObject(j);
    readId(j, "id", p.ID);
    api::read(j, "rotateSecret", p.RotateSecret);
}

void from_json(const nlohmann::json& j, WebhookPushRequest& p) {
    requireObject(j);
    api::read(j, "userId", p.UserID);
    api::read(j, "content", p.Content);
}

}  // namespace dv::wechat
