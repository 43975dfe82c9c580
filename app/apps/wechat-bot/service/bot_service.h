#pragma once
// The WeChat bot's administration and sending: QR binding sessions, the
// bot operations and lists, the sends of administrators, the signed webhook
// and the takeover sender. Connections live in the Runtime.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai/service/vault.h"
#include "app/apps/wechat-bot/model/request/wechat_bot_requests.h"
#include "app/apps/wechat-bot/model/response/wechat_bot_responses.h"
#include "app/apps/wechat-bot/model/wechat_bot_models.h"
#include "app/apps/wechat-bot/service/runtime.h"
#include "core/db/page.h"
#include "core/error.h"
#include "ilink/client.h"
#include "llm/context.h"
#include "toolkit/race_seam.h"

namespace dv::wechat {

inline constexpr const char* kWebhookAuthFailed = "Webhook 认证失败";
inline constexpr size_t kMaxContentBytes = 4000;
inline constexpr int64_t kSignatureWindowMs = 300000;

// A refused webhook key, timestamp or signature: answered with HTTP 401.
class WebhookAuthError : public Error {
public:
    WebhookAuthError() : Error(kWebhookAuthFailed) {}
};
// True for a WebhookAuthError, also one nested inside another error.
bool isWebhookAuthError(const std::exception& e);

// Base64 of HMAC-SHA256(key = secret, timestamp + "\n" + secret) must equal
// the signature, and the timestamp (Unix ms) lie within 300 s of `nowMs`.
// The body is not signed: that is the outside senders' format.
bool verifyWebhookSignature(std::string_view secret, std::string_view timestamp, std::string_view signature,
                            int64_t nowMs);

// A "baseurl" handed over by a confirmed login, if it may receive the bot's
// token: absolute, with a host and no user-info, scheme https (or http
// while the configured base is http). Anything else gives "".
std::string acceptedPeerBaseURL(std::string_view peer, std::string_view configuredBase);
// The status polls' base after "scaned_but_redirect": "https://" + host for
// a bare host with an optional port, else the current base.
std::string redirectPollBase(const std::string& current, std::string_view redirectHost);
// "微信 Bot " + the last six bytes of the iLink id (all of it when shorter).
std::string defaultBotName(std::string_view botId);

// How long binding sessions live; tests shorten them.
struct BindLifetimes {
    std::chrono::milliseconds expires{600000};    // polls refused after this
    std::chrono::milliseconds removed{600000};    // forgotten after this
    std::chrono::milliseconds confirmed{60000};   // kept after a confirmation
};

class BotService {
public:
    // Without a repository, one over the global database handle.
    BotService(std::shared_ptr<ai::CredentialVault> vault, std::shared_ptr<Runtime> runtime, NowFn now = nullptr,
               std::shared_ptr<BotRepository> repository = nullptr);

    Runtime& runtime() { return *runtime_; }
    void SetInboundHandler(MessageHook handler);
    void SetOutboundHandler(MessageHook handler);
    void setBindLifetimes(BindLifetimes lifetimes);

    BindStartResult StartBind(const BindStartParams& p);
    BindStatusResult PollBind(const BindStatusParams& p);
    // Rename, Reconnect, SetEnabled and Delete: a 0 ID is refused by the records' rules.
    bool Rename(const RenameRequest& r);
    bool Reconnect(const BotIDRequest& r);
    bool SetEnabled(const SetEnabledRequest& r);
    bool Delete(const BotIDRequest& r);
    db::PageResult<Bot> Page(const BotPageParams& p);
    std::vector<Bot> List(const BotListParams& p);
    std::vector<ContactResult> Contacts(const ContactListParams& p);
    db::PageResult<Message> Messages(const MessagePageParams& p);

    Message Send(const SendMessageRequest& r);
    // The remote agent's and the code review's sender: the text as given,
    // no outbound hook. An empty user picks the latest active contact.
    void SendTakeover(const llm::Context& ctx, int64_t botId, const std::string& userId, const std::string& text);
    WebhookCredentialsResult WebhookCredentials(const WebhookCredentialsParams& p);
    WebhookPushResult WebhookPush(const std::string& webhookKey, const std::string& timestamp,
                                  const std::string& signature, const WebhookPushRequest& r);

    // Test seam: step "restart" (Reconnect and enabling) between their write
    // and the start of the bot, "webhook-push" between its checks and the send.
    RaceSeam seam;

private:
    struct BindSession {
        std::mutex mu;  // one status poll at a time
        ilink::Client client;
        std::string qrCode;
        std::string pollBaseURL;
        std::string name;
        int64_t targetBotID = 0;
        Bot createdBy;
        int64_t expiresAt = 0;
        int64_t removeAt = 0;  // guarded by bindMu_
        std::optional<Bot> result;
        explicit BindSession(ilink::Client c) : client(std::move(c)) {}
    };

    std::shared_ptr<BindSession> findSession(const std::string& id);
    void removeSession(const std::string& id, const std::shared_ptr<BindSession>& session);
    Bot saveConfirmedBot(BindSession& s, const ilink::QRStatusResponse& st);
    void restart(int64_t botId);
    Message send(int64_t botId, const std::string& userId, const std::string& text);
    std::string chooseReceiver(int64_t botId);
    std::string uniqueWebhookKey();

    std::shared_ptr<ai::CredentialVault> vault_;
    std::shared_ptr<Runtime> runtime_;
    NowFn now_;
    std::shared_ptr<BotRepository> repository_;

    std::shared_mutex bindMu_;
    std::map<std::string, std::shared_ptr<BindSession>> sessions_;
    BindLifetimes lifetimes_;

    std::mutex credentialMu_;
    std::mutex hookMu_;
    MessageHook outboundHandler_;
};

}  // namespace dv::wechat
