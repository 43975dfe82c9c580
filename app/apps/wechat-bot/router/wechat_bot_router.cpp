#include "app/apps/wechat-bot/router/wechat_bot_router.h"

namespace dv::wechat {

void WechatBotRouter::InitAdminRouter(http::Group& group, BotApi& api) {
    auto bot = group.group("bot/");
    auto* a = &api;
    bot.post("page", [a](http::Context& c) { a->Page(c); });
    bot.post("list", [a](http::Context& c) { a->List(c); });
    bot.post("bind/start", [a](http::Context& c) { a->StartBind(c); });
    bot.get("bind/status/:sessionId", [a](http::Context& c) { a->PollBind(c); });
    bot.post("rename", [a](http::Context& c) { a->Rename(c); });
    bot.post("reconnect", [a](http::Context& c) { a->Reconnect(c); });
    bot.post("enabled", [a](http::Context& c) { a->SetEnabled(c); });
    bot.post("delete", [a](http::Context& c) { a->Delete(c); });
    bot.get("contacts", [a](http::Context& c) { a->Contacts(c); });
    bot.post("messages", [a](http::Context& c) { a->Messages(c); });
    bot.post("send", [a](http::Context& c) { a->Send(c); });
    bot.post("webhook/credentials", [a](http::Context& c) { a->WebhookCredentials(c); });
}

void WechatBotRouter::InitWebhookRouter(http::Group& base, BotApi& api) {
    auto* a = &api;
    // Bodies over 16 KiB are refused unread, before any parse or signature check.
    base.post("/apps/wechat-bot/webhook/:webhookKey", [a](http::Context& c) { a->WebhookPush(c); },
              http::RouteOptions::limit(kWebhookBodyLimit, &BotApi::WebhookTooLarge));
}

WechatBotRouter& wechatBotRouter() {
    static WechatBotRouter router;
    return router;
}

}  // namespace dv::wechat
