/*
 * Translates HTTP requests into calls of the bot service. A handler fills a parameter record from
 * the body, the path or the token claims, then gives it to api::execute together with any parse
 * error and the service call to run. The signed webhook goes its own way, because it chooses the
 * HTTP status itself. The handlers keep no state beyond the shared service pointer.
 */
#include "app/apps/wechat-bot/api/bot_api.h"

#include "toolkit/strings.h"
#include "core/api/base_url.h"
#include "core/api/execute.h"
#include "core/api/parsers.h"
#include "core/api/response.h"
#include "middleware/auth.h"

namespace dv::wechat {

void BotApi::Page(http::Context& c) {
    BotPageParams p;
    // The parse error is not answered here but travels with the record to execute; the other
    // handlers that use execute follow the same pattern.
    auto err = api::bodyParser(c, p, "微信 Bot 分页");
    api::execute(c, [&](const BotPageParams& v) { return service_->Page(v); }, p, err);
}

void BotApi::List(http::Context& c) {
    BotListParams p;
    auto err = api::bodyParser(c, p, "微信 Bot 列表");
    api::execute(c, [&](const BotListParams& v) { return service_->List(v); }, p, err);
}

void BotApi::StartBind(http::Context& c) {
    BindStartParams p;
    auto err = api::bodyParser(c, p.Request, "微信 Bot 扫码绑定");
    // The caller is taken from the token claims, not from the body. Without claims HasCaller stays
    // false, which lets the service tell a missing caller from an empty one.
    if (const auto* claims = middleware::GetTokenClaims(c)) {
        p.Caller = {claims->id, claims->username};
        p.HasCaller = true;
    }
    api::execute(c, [&](const BindStartParams& v) { return service_->StartBind(v); }, p, err);
}

void BotApi::PollBind(http::Context& c) {
    // The session ID from the path is the whole input, so there is no parse step and no error to
    // pass on.
    BindStatusParams p{std::string(c.param("sessionId"))};
    api::execute(c, [&](const BindStatusParams& v) { return service_->PollBind(v); }, p, std::nullopt);
}

void BotApi::Rename(http::Context& c) {
    RenameRequest p;
    // The verifying parser is used for the records whose ID carries the required rule: rename,
    // reconnect, enable and delete.
    auto err = api::bodyParserVerify(c, p, "微信 Bot 重命名");
    api::execute(c, [&](const RenameRequest& v) { return service_->Rename(v); }, p, err);
}

void BotApi::Reconnect(http::Context& c) {
    BotIDRequest p;
    auto err = api::bodyParserVerify(c, p, "微信 Bot 重连");
    api::execute(c, [&](const BotIDRequest& v) { return service_->Reconnect(v); }, p, err);
}

void BotApi::SetEnabled(http::Context& c) {
    SetEnabledRequest p;
    auto err = api::bodyParserVerify(c, p, "微信 Bot 状态");
    api::execute(c, [&](const SetEnabledRequest& v) { return service_->SetEnabled(v); }, p, err);
}

void BotApi::Delete(http::Context& c) {
    BotIDRequest p;
    auto err = api::bodyParserVerify(c, p, "删除微信 Bot");
    api::execute(c, [&](const BotIDRequest& v) { return service_->Delete(v); }, p, err);
}

void BotApi::Contacts(http::Context& c) {
    ContactListParams p;
    auto err = api::keyParser(c, "botId", p.BotID);
    api::execute(c, [&](const ContactListParams& v) { return service_->Contacts(v); }, p, err);
}

void BotApi::Messages(http::Context& c) {
    MessagePageParams p;
    auto err = api::bodyParser(c, p, "微信 Bot 消息分页");
    api::execute(c, [&](const MessagePageParams& v) { return service_->Messages(v); }, p, err);
}

void BotApi::Send(http::Context& c) {
    SendMessageRequest p;
    auto err = api::bodyParser(c, p, "发送微信 Bot 消息");
    api::execute(c, [&](const SendMessageRequest& v) { return service_->Send(v); }, p, err);
}

void BotApi::WebhookCredentials(http::Context& c) {
    WebhookCredentialsParams p;
    auto err = api::bodyParser(c, p.Request, "微信 Bot Webhook 凭据");
    // Filled in after parsing, from the request itself; HasContext tells the service that BaseURL
    // was set.
    p.BaseURL = api::requestContextBaseURL(c);
    p.HasContext = true;
    api::execute(c, [&](const WebhookCredentialsParams& v) { return service_->WebhookCredentials(v); }, p, err);
}

void BotApi::WebhookPush(http::Context& c) {
    // Checked before parsing. The flag covers a body that was refused unread, the size one that
    // was read: 16384 bytes pass, 16385 get 413.
    if (c.bodyTooLarge() || c.body().size() > kWebhookBodyLimit) {
        c.status(413);
        return api::failed(c, "Webhook 请求体超过 16 KiB 限制");
    }
    WebhookPushRequest p;
    // Answered here rather than through execute, so that a malformed body gets status 400.
    if (auto err = api::bodyParser(c, p, "Webhook 推送")) {
        c.status(400);
        return api::failed(c, *err);
    }
    try {
        // Surrounding spaces are trimmed from both headers before the service sees them; the key
        // comes from the path and is passed as it stands.
        auto result = service_->WebhookPush(std::string(c.param("webhookKey")), std::string(toolkit::trimSpace(c.header("X-Webhook-Timestamp"))),
                                           std::string(toolkit::trimSpace(c.header("X-Webhook-Signature"))), p);
        api::ok(c, api::detail::toJson(result));
    } catch (const std::exception& e) {
        // The status depends on the kind of exception: a webhook authentication error gives 401,
        // any other standard exception 400.
        c.status(isWebhookAuthError(e) ? 401 : 400);
        api::failed(c, e.what());
    }
}

WechatBotApiGroup NewWechatBotApiGroup(const WechatBotServiceGroup& services) {
    return WechatBotApiGroup{BotApi(services.botService)};
}

WechatBotApiGroup& wechatBotApiGroup() {
    static WechatBotApiGroup group = NewWechatBotApiGroup(wechatBotServiceGroup());
    return group;
}

}  // namespace dv::wechat
