#pragma once
#include "app/apps/wechat-bot/api/bot_api.h"
#include "core/http/router.h"

namespace dv::wechat {

// The WeChat bot's routes. The handlers must outlive the router (the
// process-wide group does).
struct WechatBotRouter {
    // On the group "/ai-applications/wechat-bot/" behind the token check:
    // the sub-group "bot/".
    void InitAdminRouter(http::Group& group, WechatBotApiGroup& api) const;
    // On the API base, outside every token check: the signed webhook, with
    // its own 16 KiB body limit.
    void InitWebhookRouter(http::Group& base, WechatBotApiGroup& api) const;
};

const WechatBotRouter& wechatBotRouter();

}  // namespace dv::wechat
