#pragma once
// The WeChat bot's HTTP handlers: gather the inputs, call the bot service,
// answer with the envelope.
#include "app/apps/wechat-bot/service/bot_service.h"
#include "core/http/context.h"

namespace dv::wechat {

inline constexpr std::size_t kWebhookBodyLimit = 16384;

class BotApi {
public:
    explicit BotApi(BotService& service) : service_(service) {}

    void Page(http::Context& c);
    void List(http::Context& c);
    void StartBind(http::Context& c);
    void PollBind(http::Context& c);
    void Rename(http::Context& c);
    void Reconnect(http::Context& c);
    void SetEnabled(http::Context& c);
    void Delete(http::Context& c);
    void Contacts(http::Context& c);
    void Messages(http::Context& c);
    void Send(http::Context& c);
    void WebhookCredentials(http::Context& c);
    // The public signed webhook: sets its own status (200, 400, 401, 413).
    void WebhookPush(http::Context& c);
    // The answer to a body over 16 KiB, which is never read.
    static void WebhookTooLarge(http::Context& c);

private:
    BotService& service_;
};

// The handlers bound to the process-wide bot service.
BotApi& botApi();

}  // namespace dv::wechat
