/*
 * Maps URL paths to the methods of BotApi. The administration routes hang below "bot/" on the
 * group passed in, while the webhook is a single route on the API base. The router holds no state,
 * so one const instance is enough.
 */
#include "app/apps/wechat-bot/router/wechat_bot_router.h"

namespace dv::wechat {

void WechatBotRouter::InitAdminRouter(http::Group& group, WechatBotApiGroup& api) const {
    // A reference, so the routes are bound to the group's own object and not to a local copy that
    // ends with this call.
    auto& bots = api.botApi;
    auto bot = group.group("bot/");
    bot.post("page", http::bind(bots, &BotApi::Page));
    bot.post("list", http::bind(bots, &BotApi::List));
    bot.post("bind/start", http::bind(bots, &BotApi::StartBind));
    bot.get("bind/status/:sessionId", http::bind(bots, &BotApi::PollBind));
    bot.post("rename", http::bind(bots, &BotApi::Rename));
    bot.post("reconnect", http::bind(bots, &BotApi::Reconnect));
    bot.post("enabled", http::bind(bots, &BotApi::SetEnabled));
    bot.post("delete", http::bind(bots, &BotApi::Delete));
    bot.get("contacts", http::bind(bots, &BotApi::Contacts));
    bot.post("messages", http::bind(bots, &BotApi::Messages));
    bot.post("send", http::bind(bots, &BotApi::Send));
    bot.post("webhook/credentials", http::bind(bots, &BotApi::WebhookCredentials));
}

void WechatBotRouter::InitWebhookRouter(http::Group& base, WechatBotApiGroup& api) const {
    // Bodies over 16 KiB are refused unread, before any parse or signature
    // check, by the handler itself.
    auto push = http::bind(api.botApi, &BotApi::WebhookPush);
    // WebhookCredentials builds the address it hands out from this same path, so the two must
    // change together.
    base.post("/apps/wechat-bot/webhook/:webhookKey", push, http::RouteOptions::limit(kWebhookBodyLimit, push));
}

const WechatBotRouter& wechatBotRouter() {
    static const WechatBotRouter router;
    return router;
}

}  // namespace dv::wechat
