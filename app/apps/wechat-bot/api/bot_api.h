#pragma once
// The WeChat bot's HTTP handlers: gather the inputs, call the bot service,
// answer with the envelope.
#include <memory>

#include "app/apps/wechat-bot/service/wechat_bot_service_group.h"
#include "core/http/context.h"

namespace dv::wechat {

inline constexpr std::size_t kWebhookBodyLimit = 16384;

class BotApi {
public:
    explicit BotApi(std::shared_ptr<BotService> service) : service_(std::move(service)) {}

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
    // The public signed webhook: sets its own status (200, 400, 401, 413);
    // also the route's answer to a body over 16 KiB, which is never read.
    void WebhookPush(http::Context& c);

private:
    std::shared_ptr<BotService> service_;
};

struct WechatBotApiGroup {
    BotApi botApi;
};

WechatBotApiGroup NewWechatBotApiGroup(const WechatBotServiceGroup& services);
// The process-wide handlers over wechatBotServiceGroup().
WechatBotApiGroup& wechatBotApiGroup();

}  // namespace dv::wechat
