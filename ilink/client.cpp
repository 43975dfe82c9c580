/*
 * Talks to the iLink bot HTTP API: it builds JSON requests, sends them through one shared HTTP
 * client and turns the answers into typed values or typed errors. The blocking calls meet in
 * exchange, which adds the app headers and checks the status; the long poll starts asynchronously
 * and does the same two steps around its callback. Each timed call runs under a context derived
 * from the caller's, and once the caller's own context is done its error takes precedence. Monitor
 * chains long polls into a loop that carries the cursor and the announced wait from one batch to
 * the next.
 */
#include "ilink/client.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <limits>
#include <mutex>
#include <utility>

#include "app/ai/service/relay/gateway_usage.h"
#include "toolkit/strings.h"
#include "config/config.h"
#include "core/http/form.h"
#include "toolkit/base64.h"
#include "toolkit/crypto.h"
#include "toolkit/time.h"

namespace dv::ilink {

namespace {

std::string apiErrorText(int64_t ret, int64_t errCode, const std::string& errMsg) {
    return "ilink: api error ret=" + std::to_string(ret) + " errcode=" + std::to_string(errCode) + " errmsg=" + errMsg;
}

// Above the longest poll deadline, so that only the per-call deadlines of
// the contexts cut a call (the HTTP client's default 60 s would end a long
// poll the peer asked for).
std::shared_ptr<const llm::HttpClient> sharedHttpClient() {
    static const auto client = [] {
        llm::HttpClientOptions o;
        o.timeoutMs = kMaxPollWaitMs + 30000;
        return std::make_shared<const llm::HttpClient>(o);
    }();
    return client;
}

// Read when a client is made, so a changed setting reaches only clients made afterwards.
std::string configuredBaseURL() {
    auto cfg = config::get();
    if (cfg && !cfg->wechatBot.ilinkBaseUrl.empty()) return cfg->wechatBot.ilinkBaseUrl;
    return config::kDefaultIlinkBaseUrl;
}

// Go's query escaping: a space is "+", everything but the unreserved bytes
// is percent-encoded.
std::string queryEscape(std::string_view v) {
    std::string out;
    for (char c : v) {
        if (c == ' ')
            out += '+';
        else
            out += http::percentEncode(std::string_view(&c, 1));
    }
    return out;
}

// Resolves a path by its segments: "/a//b/../c/" becomes "/a/c". A ".." at the root is dropped
// rather than refused, a trailing slash is lost, and an empty result reads "/". The views in parts
// point into the argument, so out has to be built before that goes away.
std::string cleanPath(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        auto seg = path.substr(i, j - i);
        if (seg == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!seg.empty() && seg != ".") {
            parts.push_back(seg);
        }
        i = j + 1;
    }
    std::string out;
    for (auto p : parts) {
        out += '/';
        out += p;
    }
    return out.empty() ? "/" : out;
}

// The body goes through validUtf8 first because the JSON parser throws on malformed UTF-8, and one
// bad byte in a message would otherwise cost the whole answer. Syntax errors and fields of the
// wrong type both come out as the same kind of Error, naming `what`.
template <class T>
T decode(const llm::HttpResponse& r, const char* what) {
    try {
        return nlohmann::json::parse(validUtf8(r.body)).get<T>();
    } catch (const std::exception& e) {
        throw Error(std::string("ilink: unmarshal ") + what + ": " + e.what());
    }
}

// The replace handler writes U+FFFD for malformed UTF-8 in a string, where the default handler
// would throw and the text could not be sent.
std::string encodeBody(const nlohmann::ordered_json& body) {
    try {
        return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception& e) {
        throw Error(std::string("ilink: marshal request: ") + e.what());
    }
}

}  // namespace

// The base class is initialised before the members, so the text is composed from errMsg before it
// is moved into ErrMsg.
APIError::APIError(int64_t ret, int64_t errCode, std::string errMsg)
    : dv::Error(apiErrorText(ret, errCode, errMsg)), Ret(ret), ErrCode(errCode), ErrMsg(std::move(errMsg)) {}

HTTPError::HTTPError(int statusCode, std::string body)
    : dv::Error("ilink: http " + std::to_string(statusCode) + ": " + body), StatusCode(statusCode), Body(std::move(body)) {}

namespace {
// The wrapped forms keep their type and fields with a longer text.
class WrappedAPIError : public APIError {
public:
    // what() is virtual, so wrapping an error that is already wrapped puts the new prefix ahead of
    // the earlier one instead of losing it.
    WrappedAPIError(const APIError& e, const std::string& prefix) : APIError(e), text_(prefix + e.what()) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};
class WrappedHTTPError : public HTTPError {
public:
    WrappedHTTPError(const HTTPError& e, const std::string& prefix) : HTTPError(e), text_(prefix + e.what()) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};
}  // namespace

// Throws again what `cause` holds, with the prefix ahead of its text, and never returns normally;
// `cause` must not be null. APIError and HTTPError derive from dv::Error, so their handlers have
// to stay above its own, or their type and fields would be lost. An exception outside
// std::exception passes through unchanged.
void rethrowWrapped(std::exception_ptr cause, const std::string& prefix) {
    try {
        std::rethrow_exception(cause);
    } catch (const APIError& e) {
        throw WrappedAPIError(e, prefix);
    } catch (const HTTPError& e) {
        throw WrappedHTTPError(e, prefix);
    } catch (const llm::TransportError& e) {
        throw llm::TransportError(prefix + e.what(), e.cancelled(), e.timedOut());
    } catch (const dv::Error& e) {
        throw dv::Error(prefix + e.what(), e.status());
    } catch (const std::exception& e) {
        throw dv::Error(prefix + e.what());
    }
}

// Meant for a context that is already done: whatever is not cancelled is reported as past its
// deadline, even if it is still running. Cancellation wins when both apply.
std::exception_ptr contextError(const llm::Context& ctx) {
    if (ctx.cancelled()) return std::make_exception_ptr(llm::TransportError(kContextCanceled, true));
    return std::make_exception_ptr(llm::TransportError(kDeadlineExceeded, false, true));
}

void throwContextError(const llm::Context& ctx) { std::rethrow_exception(contextError(ctx)); }

Option WithBaseURL(std::string url) {
    return [url = std::move(url)](Client& c) { c.baseURL_ = url; };
}

Client NewClient(std::string token, const std::vector<Option>& options) {
    Client c;
    c.baseURL_ = configuredBaseURL();
    c.token_ = std::move(token);
    c.http_ = sharedHttpClient();
    // Options run after the defaults are set, so WithBaseURL replaces the configured address.
    // Empty ones are skipped, since calling an empty std::function throws.
    for (const auto& o : options)
        if (o) o(c);
    return c;
}

// Packs three numeric parts into one number, a byte each: "1.2.3" gives 65536 + 512 + 3 = 66051.
// Parsing stops at the first part that is empty or not all digits, leaving it and the rest 0, so
// "2.x.5" gives 131072. A part keeps its low eight bits: 300 counts as 44.
uint32_t encodeClientVersion(std::string_view version) {
    uint32_t parts[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        size_t dot = version.find('.');
        std::string_view p = version.substr(0, dot);
        if (p.empty() || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) break;
        uint64_t v = 0;
        // The mask keeps a long run of digits from overflowing and leaves the low eight bits, the
        // ones used, exact.
        for (char c : p) v = (v * 10 + static_cast<uint64_t>(c - '0')) & 0xFFFFFFFFu;
        parts[i] = static_cast<uint32_t>(v & 0xFF);
        if (dot == std::string_view::npos) break;
        version.remove_prefix(dot + 1);
    }
    return (parts[0] << 16) + (parts[1] << 8) + parts[2];
}

// Reads up to four bytes as a big-endian number and encodes its decimal digits, not the bytes
// themselves: 00 00 01 02 is 258, sent as "MjU4". postRequest passes fresh random bytes, so the
// header changes from request to request.
std::string encodeUin(std::string_view b) {
    uint32_t n = 0;
    for (size_t i = 0; i < 4 && i < b.size(); ++i) n = (n << 8) | static_cast<unsigned char>(b[i]);
    return toolkit::base64StdEncode(std::to_string(n));
}

std::string formatClientId(int64_t unixMilli, std::string_view fourBytes) {
    return "zudaviru-weixin:" + std::to_string(unixMilli) + "-" + toolkit::toHex(fourBytes.substr(0, 4));
}

std::string joinURL(const std::string& base, std::string_view path, std::string_view queryName,
                    std::string_view queryValue) {
    auto sep = base.find("://");
    if (sep == std::string::npos || sep == 0) throw Error("parse \"" + base + "\": missing scheme or host");
    size_t hostStart = sep + 3;
    size_t hostEnd = base.find_first_of("/?#", hostStart);
    if (hostEnd == std::string::npos) hostEnd = base.size();
    if (hostEnd == hostStart) throw Error("parse \"" + base + "\": missing host");
    std::string basePath;
    if (hostEnd < base.size() && base[hostEnd] == '/') {
        size_t pathEnd = base.find_first_of("?#", hostEnd);
        basePath = base.substr(hostEnd, pathEnd == std::string::npos ? std::string::npos : pathEnd - hostEnd);
    }
    std::string url = base.substr(0, hostEnd) + cleanPath(basePath + "/" + std::string(path));
    if (!queryName.empty()) url += "?" + std::string(queryName) + "=" + queryEscape(queryValue);
    return url;
}

// A peer that announces nothing (zero or less) leaves the previous wait as it was, which may still
// be the initial 0. Any other value is clamped, so the peer can neither cause a tight loop of
// polls nor hold one beyond kMaxPollWaitMs.
int64_t nextPollWait(int64_t previous, int64_t announced) {
    if (announced <= 0) return previous;
    return std::clamp(announced, kMinPollWaitMs, kMaxPollWaitMs);
}

std::string validUtf8(std::string_view text) {
    return ai::truncateUTF8(text, std::numeric_limits<int64_t>::max());
}

// The first text item decides, even when its text is empty; voice items are looked at only when
// there is no text item. A quote is put ahead of the text: title "A", quoted "hi" and text "yes"
// give "[引用: A | hi]", a newline, then "yes". Quoted items of types 2 to 5 add nothing, and
// neither does a quote with both parts empty.
std::string ExtractText(const WeixinMessage& m) {
    for (const auto& item : m.item_list) {
        if (item.type != 1 || !item.text_item) continue;
        const std::string& text = item.text_item->text;
        if (item.ref_msg && item.ref_msg->message_item) {
            const MessageItem& quoted = *item.ref_msg->message_item;
            bool media = quoted.type >= 2 && quoted.type <= 5;
            std::string quotedText = quoted.text_item ? quoted.text_item->text : "";
            const std::string& title = item.ref_msg->title;
            if (!media && (!title.empty() || !quotedText.empty()))
                return "[引用: " + title + " | " + quotedText + "]\n" + text;
        }
        return text;
    }
    for (const auto& item : m.item_list)
        if (item.type == 3 && item.voice_item && !item.voice_item->text.empty()) return item.voice_item->text;
    return "";
}

// Changes the request in place and returns the same object. It appends, so it must run once per
// request, and after postRequest, which assigns the whole header list.
llm::HttpRequest& Client::withAppHeaders(llm::HttpRequest& request) const {
    request.decompress = false;
    request.headers.push_back({"iLink-App-Id", "bot"});
    request.headers.push_back({"iLink-App-ClientVersion", std::to_string(encodeClientVersion(version_))});
    return request;
}

namespace {
// A redirect that reaches this point counts as a failure too; the error keeps the body for the
// caller to inspect.
void checkStatus(const llm::HttpResponse& r) {
    if (r.status < 200 || r.status > 299) throw HTTPError(r.status, r.body);
}
}  // namespace

llm::HttpResponse Client::exchange(const llm::Context& ctx, llm::HttpRequest request) const {
    auto r = http_->send(withAppHeaders(request), ctx);
    checkStatus(r);
    return r;
}

llm::HttpResponse Client::get(const llm::Context& ctx, const std::string& base, std::string_view path,
                              std::string_view queryName, std::string_view queryValue) const {
    llm::HttpRequest req;
    req.method = "GET";
    try {
        req.url = joinURL(base, path, queryName, queryValue);
    } catch (const std::exception& e) {
        throw Error(std::string("ilink: new request: ") + e.what());
    }
    return exchange(ctx, std::move(req));
}

// The body is encoded before the headers are built because Content-Length counts its bytes. A
// token that is blank after trimming sends no Authorization header at all.
llm::HttpRequest Client::postRequest(std::string_view path, const nlohmann::ordered_json& body) const {
    llm::HttpRequest req;
    req.method = "POST";
    req.body = encodeBody(body);
    try {
        req.url = joinURL(baseURL_, path);
    } catch (const std::exception& e) {
        throw Error(std::string("ilink: build url: ") + e.what());
    }
    req.headers = {
        {"Content-Type", "application/json"},
        {"AuthorizationType", "ilink_bot_token"},
        {"Content-Length", std::to_string(req.body.size())},
        {"X-WECHAT-UIN", encodeUin(toolkit::randomBytes(4))},
    };
    std::string token(toolkit::trimSpace(token_));
    if (!token.empty()) req.headers.push_back({"Authorization", "Bearer " + token});
    return req;
}

llm::HttpResponse Client::post(const llm::Context& ctx, std::string_view path, const nlohmann::ordered_json& body) const {
    return exchange(ctx, postRequest(path, body));
}

QRCodeResponse Client::FetchQRCode(const llm::Context& ctx) const {
    llm::HttpResponse r;
    try {
        r = get(ctx, baseURL_, "ilink/bot/get_bot_qrcode", "bot_type", botType_);
    } catch (...) {
        // rethrowWrapped always throws, so decode below is reached only with an answer in r. If
        // the caller's context is done, its error stands in for whatever the aborted call
        // reported.
        rethrowWrapped(ctx.done() ? contextError(ctx) : std::current_exception(), "ilink: fetch QR code: ");
    }
    return decode<QRCodeResponse>(r, "QR response");
}

// A failed call, including an HTTP error status, comes back as the status "wait", so a caller that
// polls in a loop simply asks again. Only the caller's own context ending, or an answer that does
// not decode, throws. A non-empty base replaces the client's address for this one call.
QRStatusResponse Client::PollQRStatus(const llm::Context& ctx, const std::string& qrcode,
                                      const std::string& base) const {
    auto call = ctx.withTimeout(kQRStatusTimeout);
    llm::HttpResponse r;
    try {
        r = get(call, base.empty() ? baseURL_ : base, "ilink/bot/get_qrcode_status", "qrcode", qrcode);
    } catch (...) {
        if (ctx.done()) throwContextError(ctx);
        // Transport trouble reads as a longer wait.
        QRStatusResponse wait;
        wait.status = "wait";
        return wait;
    }
    return decode<QRStatusResponse>(r, "QR status");
}

// Blocks on the asynchronous form. The callback may hold `done` by reference because this frame
// stays until answer.get() returns; it must be called exactly once, since a second set_value would
// throw.
GetUpdatesResp Client::GetUpdates(const llm::Context& ctx, const std::string& cursor, int64_t waitMs) const {
    std::promise<std::pair<GetUpdatesResp, std::exception_ptr>> done;
    auto answer = done.get_future();
    StartGetUpdates(ctx, cursor, waitMs, [&done](GetUpdatesResp batch, std::exception_ptr error) {
        done.set_value({std::move(batch), error});
    });
    auto [batch, error] = answer.get();
    if (error) std::rethrow_exception(error);
    return batch;
}

namespace {
// A poll's outcome as the caller sees it: the caller's context error once
// that is done, a time-out as an empty batch keeping the cursor.
GetUpdatesResp pollResult(const llm::Context& ctx, const llm::Context& call, const std::string& cursor,
                          const llm::HttpResponse& r, std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
        checkStatus(r);
    } catch (const llm::TransportError& e) {
        if (ctx.done()) throwContextError(ctx);
        // A time-out shows either in the error's own flag or in the expired call context, so both
        // are asked. It is the normal end of a quiet long poll: the empty batch carries the old
        // cursor, and the next poll resumes from the same place.
        if (!e.timedOut() && !call.expired()) throw;
        GetUpdatesResp empty;
        empty.get_updates_buf = cursor;
        return empty;
    } catch (...) {
        if (ctx.done()) throwContextError(ctx);
        throw;
    }
    return decode<GetUpdatesResp>(r, "getUpdates");
}
}  // namespace

void Client::StartGetUpdates(const llm::Context& ctx, const std::string& cursor, int64_t waitMs,
                             OnUpdates onDone) const {
    auto call = ctx.withTimeout(waitMs > 0 ? std::chrono::milliseconds(waitMs) : kDefaultPollTimeout);
    // Captures copies, since StartGetUpdates has usually returned by the time the answer arrives.
    auto finish = [ctx, call, cursor, onDone](const llm::HttpResponse& r, std::exception_ptr error) {
        GetUpdatesResp batch;
        try {
            batch = pollResult(ctx, call, cursor, r, error);
        } catch (...) {
            return onDone({}, std::current_exception());
        }
        // Outside the try block, so an exception thrown by onDone itself does not make it run a
        // second time with an error.
        onDone(std::move(batch), nullptr);
    };
    try {
        llm::HttpRequest request = postRequest("ilink/bot/getupdates", GetUpdatesReq{cursor, BaseInfo{version_}});
        http_->startSend(std::move(withAppHeaders(request)), call,
                         [finish](llm::HttpResponse r, std::exception_ptr error) { finish(r, error); });
    } catch (...) {
        // A request that cannot be built or started is reported through the same callback, on the
        // calling thread and before this function returns.
        finish({}, std::current_exception());
    }
}

void Client::SendMessage(const llm::Context& ctx, SendMessageReq request) const {
    request.base_info = BaseInfo{version_};
    auto call = ctx.withTimeout(kSendTimeout);
    try {
        post(call, "ilink/bot/sendmessage", request);
    } catch (const llm::TransportError&) {
        // The caller's context is asked first: call derives from it and is done as well when the
        // caller cancels, so the reverse order would hide the real cause.
        if (ctx.done()) throwContextError(ctx);
        if (call.expired()) throwContextError(call);
        throw;
    }
}

std::string Client::SendText(const llm::Context& ctx, const std::string& toUserId, const std::string& text,
                             const std::string& contextToken) const {
    WeixinMessage m;
    m.to_user_id = toUserId;
    m.client_id = formatClientId(toolkit::getNowUnixMilli(), toolkit::randomBytes(4));
    m.message_type = 2;
    m.message_state = 2;
    m.context_token = contextToken;
    MessageItem item;
    item.type = 1;
    item.text_item = TextItem{text};
    m.item_list.push_back(std::move(item));
    SendMessageReq req;
    // Copied, not moved, because the id in m is still needed for the return value.
    req.msg = m;
    SendMessage(ctx, std::move(req));
    return m.client_id;
}

namespace {

// Monitor's loop as a chain of steps: a poll's completion posts the batch's
// handling, which starts the next poll or a pause; a pause's timer posts
// the next poll. One step at a time, so the handler and hooks see batches
// in order, and nothing is held while a poll or pause waits.
class MonitorLoop : public Watch, public std::enable_shared_from_this<MonitorLoop> {
public:
    // Derives its own cancellable context, so stop ends this loop without cancelling the caller's.
    // cursor_ is initialised from hooks_, not from the parameter that was moved from, which relies
    // on hooks_ being declared first.
    MonitorLoop(Client client, const llm::Context& ctx, std::function<void(const WeixinMessage&)> handler,
                MonitorHooks hooks, MonitorRunner runner, std::function<void(const std::string&)> onEnd)
        : client_(std::move(client)),
          ctx_(ctx.withCancel()),
          handler_(std::move(handler)),
          hooks_(std::move(hooks)),
          runner_(std::move(runner)),
          onEnd_(std::move(onEnd)),
          cursor_(hooks_.initialCursor) {}

    void stop() override {
        ctx_.cancel();
        core::Timers::Id pending;
        {
            std::lock_guard lock(mu_);
            stopped_ = true;
            pending = std::exchange(timer_, 0);
        }
        // A pause that had not fired ends the loop here; one that fired
        // finds the context done at its next pass.
        if (pending && runner_.timers->cancel(pending)) runner_.post([self = shared_from_this()] { self->end(); });
    }

    void pass() {
        if (ctx_.done()) return end();
        // The completion can arrive inside this very call, when the request could not be built, so
        // it only posts the batch and leaves the handling to the runner. The captured pointer
        // keeps the loop alive while the poll waits.
        client_.StartGetUpdates(ctx_, cursor_, waitMs_, [self = shared_from_this()](GetUpdatesResp batch,
                                                                                   std::exception_ptr error) {
            self->runner_.post([self, batch = std::move(batch), error]() mutable {
                self->received(std::move(batch), error);
            });
        });
    }

private:
    void received(GetUpdatesResp batch, std::exception_ptr error) {
        if (error) {
            if (ctx_.done()) return end();
            return backOff(error);
        }
        waitMs_ = nextPollWait(waitMs_, batch.longpolling_timeout_ms);
        if (batch.ret != 0 || batch.errcode != 0) {
            APIError err(batch.ret, batch.errcode, batch.errmsg);
            // An expired session is no failed attempt: it clears the count and takes its own
            // pause. Other API errors go through backOff like a failed transport.
            if (!err.IsSessionExpired()) return backOff(std::make_exception_ptr(err));
            if (hooks_.onSessionExpired) hooks_.onSessionExpired();
            report(err);
            failures_ = 0;
            return pause(kSessionPause);
        }
        if (!batch.get_updates_buf.empty()) {
            if (hooks_.onCursor) hooks_.onCursor(batch.get_updates_buf);
            // Moved on before the messages are handled, so a handler that throws does not bring
            // its message back with the next poll. An empty cursor in the answer keeps the old
            // one.
            cursor_ = batch.get_updates_buf;
        }
        for (const auto& m : batch.msgs) {
            try {
                handler_(m);
            } catch (const std::exception& e) {
                report(e);
            }
        }
        failures_ = 0;
        pass();
    }

    // After a failed pass: two short waits, then a long one.
    void backOff(std::exception_ptr failure) {
        ++failures_;
        try {
            // Used to build a longer error of the same type: it is caught at once, and onError can
            // still tell an APIError from a transport failure.
            rethrowWrapped(failure, "getUpdates (" + std::to_string(failures_) + "/" +
                                        std::to_string(kMaxConsecutiveFailures) + "): ");
        } catch (const std::exception& wrapped) {
            report(wrapped);
        }
        if (failures_ < kMaxConsecutiveFailures) return pause(kRetryDelay);
        // Starts the count afresh, so the long wait is followed by another series of short ones.
        failures_ = 0;
        pause(kBackoffDelay);
    }

    void pause(std::chrono::milliseconds d) {
        {
            std::lock_guard lock(mu_);
            if (!stopped_ && !ctx_.done()) {
                // Armed while mu_ is held: the step that clears timer_ cannot run before the id is
                // stored, and stop either finds the id or has already set stopped_.
                timer_ = runner_.timers->runAfter(d, [self = shared_from_this()] {
                    self->runner_.post([self] {
                        {
                            std::lock_guard lock(self->mu_);
                            self->timer_ = 0;
                        }
                        self->pass();
                    });
                });
                return;
            }
        }
        // Called after the lock is released, because onEnd may call stop, which takes mu_ itself.
        end();
    }

    void report(const std::exception& e) {
        if (hooks_.onError) hooks_.onError(e);
    }

    void end() {
        // Both a step posted by stop and a pass that finds the context done can get here; the
        // exchange lets the first one through, so onEnd runs at most once.
        if (ended_.exchange(true)) return;
        auto onEnd = std::move(onEnd_);
        // What the hooks hold (their owner's connection) is let go here.
        handler_ = nullptr;
        hooks_ = {};
        if (onEnd) onEnd(ctx_.cancelled() ? kContextCanceled : kDeadlineExceeded);
    }

    const Client client_;
    const llm::Context ctx_;
    std::function<void(const WeixinMessage&)> handler_;
    MonitorHooks hooks_;
    const MonitorRunner runner_;
    std::function<void(const std::string&)> onEnd_;
    std::string cursor_;
    // 0 makes the first poll use kDefaultPollTimeout, until an answer announces a wait.
    int64_t waitMs_ = 0;
    int failures_ = 0;
    std::atomic<bool> ended_{false};
    // Guards stopped_ and timer_, which stop may touch from another thread. The cursor, the wait
    // and the failure count need no lock because only the loop's steps use them, one at a time.
    std::mutex mu_;
    bool stopped_ = false;
    core::Timers::Id timer_ = 0;
};

}  // namespace

// The loop works on a copy of this client, and its pending poll or timer keeps it alive, so
// dropping the returned handle does not stop it. The first pass runs on the calling thread: with a
// context that is already done, onEnd is called before this returns.
std::shared_ptr<Watch> Client::Monitor(const llm::Context& ctx, std::function<void(const WeixinMessage&)> handler,
                                       MonitorHooks hooks, MonitorRunner runner,
                                       std::function<void(const std::string&)> onEnd) const {
    auto loop = std::make_shared<MonitorLoop>(*this, ctx, std::move(handler), std::move(hooks), std::move(runner),
                                              std::move(onEnd));
    loop->pass();
    return loop;
}

}  // namespace dv::ilink
