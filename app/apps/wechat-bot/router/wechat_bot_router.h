#pragma once
#include "app/apps/wechat-bot/api/bot_api.h"
#include "core/http/router.h"

namespace dv::wechat {

struct WechatBotRouter {
    // On the group "/ai-applications/wechat-bot/" behind the token check:
    // the sub-group "bot/".
    void InitAdminRouter(http::Group& group, BotApi& api = botApi());
    // On the API base, outside every token check: the signed webhook.
    void InitWebhookRouter(http::Group& base, BotApi& api = botApi());
};

WechatBotRouter& wechatBotRouter();

}  // namespace dv::wechat
