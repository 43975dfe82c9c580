#pragma once
// The client of the iLink bot HTTP API: QR login, the long poll for a bot's
// messages, and sending text. It knows nothing of the database; one client
// serves one bot connection or one binding session.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/timer.h"
#include "ilink/types.h"
#include "llm/context.h"
#include "llm/http_client.h"

namespace dv::ilink {

inline constexpr const char* kBotType = "3";
inline constexpr const char* kClientVersion = "2.1.6";
// Deadlines of the calls that bring their own.
inline constexpr std::chrono::milliseconds kQRStatusTimeout{35000};
inline constexpr std::chrono::milliseconds kDefaultPollTimeout{35000};
inline constexpr std::chrono::milliseconds kSendTimeout{15000};
// The wait a peer may ask for with "longpolling_timeout_ms" is held to this
// range: a tiny one would spin the loop, a huge one hide a dead connection.
inline constexpr int64_t kMinPollWaitMs = 1000;
inline constexpr int64_t kMaxPollWaitMs = 120000;
// Monitor's pauses.
inline constexpr std::chrono::milliseconds kRetryDelay{2000};
inline constexpr std::chrono::milliseconds kBackoffDelay{30000};
inline constexpr std::chrono::milliseconds kSessionPause{3600000};
inline constexpr int kMaxConsecutiveFailures = 3;

// A non-zero "ret" or "errcode" of a poll answer.
class APIError : public dv::Error {
public:
    APIError(int64_t ret, int64_t errCode, std::string errMsg);
    int64_t Ret;
    int64_t ErrCode;
    std::string ErrMsg;
    // -14 in either field: the bot's login is no longer valid.
    bool IsSessionExpired() const { return ErrCode == -14 || Ret == -14; }
};

// An answer with a status outside 200-299.
class HTTPError : public dv::Error {
public:
    HTTPError(int statusCode, std::string body);
    int StatusCode;
    std::string Body;
};

// Rethrows `cause` as the same kind of error with `prefix` ahead of its
// text, so that a wrapped time-out or cancellation is still recognisable.
[[noreturn]] void rethrowWrapped(std::exception_ptr cause, const std::string& prefix);

// The error of a done context: "context canceled" (cancelled) or "context
// deadline exceeded", as a TransportError flagged accordingly.
inline constexpr const char* kContextCanceled = "context canceled";
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";
std::exception_ptr contextError(const llm::Context& ctx);
[[noreturn]] void throwContextError(const llm::Context& ctx);

struct MonitorHooks {
    std::string initialCursor;
    std::function<void(const std::string&)> onCursor;
    std::function<void(const std::exception&)> onError;
    std::function<void()> onSessionExpired;
};

// Where Monitor runs, holding no thread while it waits: `post` takes the
// steps that may block (a batch's messages and the hooks) off the transfer
// loop, one at a time for one Monitor; `timers` hold its pauses.
struct MonitorRunner {
    std::function<void(std::function<void()>)> post;
    core::Timers* timers = nullptr;
};

// A running Monitor.
class Watch {
public:
    virtual ~Watch() = default;
    // Ends the loop soon: a held poll is cut, a pause ends at once. Any thread.
    virtual void stop() = 0;
};

class Client;
using Option = std::function<void(Client&)>;
Option WithBaseURL(std::string url);
// A client for `token` (empty for a QR binding) on the configured API base
// (`wechat-bot.ilink-base-url`), then the options in order.
Client NewClient(std::string token, const std::vector<Option>& options = {});

class Client {
public:
    const std::string& baseURL() const { return baseURL_; }

    QRCodeResponse FetchQRCode(const llm::Context& ctx) const;
    // On `base` when not empty. A failed request reads as status "wait"
    // unless the caller's context is done.
    QRStatusResponse PollQRStatus(const llm::Context& ctx, const std::string& qrcode, const std::string& base) const;
    // `waitMs` above 0 is the poll's deadline, else 35 s. A poll that times
    // out is an empty batch carrying the cursor that was sent.
    GetUpdatesResp GetUpdates(const llm::Context& ctx, const std::string& cursor, int64_t waitMs = 0) const;
    // The same poll on the HTTP client's transfer loops: `onDone` gets the
    // batch, or what GetUpdates would have thrown, exactly once (on a loop
    // thread, or on this one when the call cannot start); it must not block.
    using OnUpdates = std::function<void(GetUpdatesResp batch, std::exception_ptr error)>;
    void StartGetUpdates(const llm::Context& ctx, const std::string& cursor, int64_t waitMs, OnUpdates onDone) const;
    void SendMessage(const llm::Context& ctx, SendMessageReq request) const;
    // Sends one text item; returns the message's client id.
    std::string SendText(const llm::Context& ctx, const std::string& toUserId, const std::string& text,
                         const std::string& contextToken) const;
    // The long-poll loop, each poll a transfer and each pause a timer of
    // `runner`. It ends only once the context is done or the watch stopped,
    // never because of a failure: `onEnd` then gets the context's error text,
    // exactly once, after the poll, step or pause under way.
    std::shared_ptr<Watch> Monitor(const llm::Context& ctx, std::function<void(const WeixinMessage&)> handler,
                                   MonitorHooks hooks, MonitorRunner runner,
                                   std::function<void(const std::string&)> onEnd) const;

private:
    friend Option WithBaseURL(std::string url);
    friend Client NewClient(std::string token, const std::vector<Option>& options);
    Client() = default;

    llm::HttpResponse get(const llm::Context& ctx, const std::string& base, std::string_view path,
                          std::string_view queryName, std::string_view queryValue) const;
    llm::HttpResponse post(const llm::Context& ctx, std::string_view path, const nlohmann::ordered_json& body) const;
    llm::HttpResponse exchange(const llm::Context& ctx, llm::HttpRequest request) const;
    // A POST to `path` with the bot's headers, ready to send.
    llm::HttpRequest postRequest(std::string_view path, const nlohmann::ordered_json& body) const;
    // The headers every call carries.
    llm::HttpRequest& withAppHeaders(llm::HttpRequest& request) const;

    std::string baseURL_;
    std::string token_;
    std::string botType_ = kBotType;
    std::string version_ = kClientVersion;
    std::shared_ptr<const llm::HttpClient> http_;
};

// "major.minor.patch" as (major << 16) + (minor << 8) + patch, each part's
// low 8 bits; a part that does not read, and every part after it, is 0.
uint32_t encodeClientVersion(std::string_view version);
// "X-WECHAT-UIN": four bytes read big-endian, in decimal, Base64-encoded.
std::string encodeUin(std::string_view fourBytes);
// "zudaviru-weixin:<ms>-<8 hex digits of the four bytes>".
std::string formatClientId(int64_t unixMilli, std::string_view fourBytes);
// The endpoint's URL below `base`: one "/" between them, the path cleaned of
// dot segments and doubled slashes, then the query value escaped. Throws
// dv::Error for a base without scheme and host.
std::string joinURL(const std::string& base, std::string_view path, std::string_view queryName = {},
                    std::string_view queryValue = {});
// The poll deadline after a batch: a positive "longpolling_timeout_ms"
// (held to 1 s .. 120 s) replaces the previous one.
int64_t nextPollWait(int64_t previous, int64_t announced);
// The text of a received message: its first text item (with a quoted
// non-media message ahead of it), else a voice transcript, else "".
std::string ExtractText(const WeixinMessage& message);
// Invalid UTF-8 replaced by U+FFFD.
std::string validUtf8(std::string_view text);

}  // namespace dv::ilink
