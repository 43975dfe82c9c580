#pragma once
#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/http/form.h"

// The request context every handler and middleware works with. It knows
// nothing of the network library: the server fills a Request, runs the
// router on a worker thread (or on the I/O thread, RouteOptions::ioThread)
// and sends what the context holds afterwards,
// or forwards each written chunk at once when the handler streams.
namespace dv::http {

class Router;
class Context;
using Handler = std::function<void(Context&)>;

struct Header {
    std::string name;
    std::string value;
};

// One request as read from the connection.
struct Request {
    std::string method;  // as sent, e.g. "GET"
    std::string target;  // path and query as sent
    std::vector<Header> headers;
    std::string body;
    std::string remoteIp;
    int version = 11;  // 10 or 11
    bool bodyTooLarge = false;  // set when the body was refused unread
};

// The server's side of a streamed answer.
class StreamSink {
public:
    virtual ~StreamSink() = default;
    // Sends the status line and headers on the first call, then the chunk,
    // and flushes. Returns false once the client has gone.
    virtual bool write(int status, const std::vector<Header>& headers, std::string_view chunk) = 0;
    // Starts noticing the client hanging up (the context then gets markGone).
    virtual void watch() {}
    // Whether the server can write an AsyncBody for this request.
    virtual bool runsAsyncBodies() const { return false; }
};

// A streamed answer written by the connection's I/O thread instead of the
// handler's worker, so that an open stream holds no thread: the handler sets
// the status and headers, installs the body with Context::streamAsync and
// returns. start and pull run on that I/O thread and must not block.
class AsyncBody {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~AsyncBody() = default;
    // Once, first, on the I/O thread (on the handler's worker for a body
    // that startsOnWake). `wake` asks for pull to be called soon; it may be
    // called from any thread, as often as wanted, also after the body has
    // ended.
    virtual void start(std::function<void()> wake) = 0;
    // Whether the body is started on the handler's worker and taken up by
    // the connection at its first wake, which it must then give: saves the
    // hand-off that would only tell the I/O thread that the handler
    // returned. A hang-up is noticed from that wake on.
    virtual bool startsOnWake() const { return false; }
    struct Pull {
        bool done = false;  // `out` holds the last bytes (or none)
        std::optional<Clock::time_point> wakeAt;  // pull again by then at the latest
        // With `done` before any byte: nothing is left for finish, so the
        // context's answer goes out at once and finish is not called.
        bool settled = false;
    };
    // Appends the bytes to send now to `out` (nothing: nothing yet). Called
    // after start, when woken, at `wakeAt`, and once the previous bytes have
    // been written; never while a write is in flight, so a client that reads
    // slowly leaves the body unpulled.
    virtual Pull pull(std::string& out) = 0;
    // On the I/O thread, once, before the first byte goes out: the body may
    // set the status and headers now (they may depend on what it learnt
    // after the handler returned). When the body is done before it produced
    // a byte, the context's whole answer (status, headers and body) is sent
    // as an ordinary one after finish (at once when the pull was `settled`),
    // so a body may still answer an error.
    virtual void respond(Context&) {}
    // Last, on a worker thread (it may block): the body ended after `done`,
    // or the client went away first (a write failed or it hung up). The
    // answer is completed, and the request counted as in flight, until this
    // has returned. Not called after a `settled` pull.
    virtual void finish(bool clientGone) = 0;
};

// A body whose whole answer is made elsewhere (a transfer loop, a writer's
// job): started on the handler's worker and taken up by the connection when
// the answer is in, in the same hand-off that brings it.
class LaterAnswerBody : public AsyncBody {
public:
    bool startsOnWake() const final { return true; }
    void start(std::function<void()> wake) final;

protected:
    // Once, from any thread, after the answer pull reads is in place.
    void answerIn();

private:
    std::mutex wakeMu_;
    std::function<void()> wake_;
    bool in_ = false;
};

// Drives `body` from the calling thread, as a connection's I/O thread
// would: for a context that no server drives (streamAsync refused it). The
// wait between pulls ends at a wake, at `wakeAt` or when the client leaves.
void driveHere(Context& ctx, const std::shared_ptr<AsyncBody>& body);

class Context {
public:
    explicit Context(Request request);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // --- request ---------------------------------------------------------
    const Request& request() const { return req_; }
    std::string_view method() const { return req_.method; }
    // The path as sent, without the query.
    std::string_view path() const { return path_; }
    // The raw query string, without "?".
    std::string_view rawQuery() const { return rawQuery_; }
    // First header of that name (any letter case); empty when absent.
    std::string_view header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
    // The decoded value of the first query parameter of that name.
    std::string query(std::string_view name) const;
    std::optional<std::string> queryValue(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& queries() const;
    // A route parameter (":name"), or "*" for the wildcard part; as sent.
    std::string_view param(std::string_view name) const;
    const std::string& body() const { return req_.body; }
    // The peer address of the connection.
    const std::string& ip() const { return req_.remoteIp; }
    // Scheme and host; forwarding headers are believed.
    std::string baseUrl() const;
    std::string_view contentType() const { return header("Content-Type"); }
    // The urlencoded or multipart body; throws dv::Error (400) for other
    // content types or a malformed body.
    const Form& form() const;
    // True when the body exceeded the route's limit and was not read; only
    // the route's oversize handler sees such a request.
    bool bodyTooLarge() const { return req_.bodyTooLarge; }

    // Values that middleware leaves for later handlers (e.g. token claims).
    void setLocal(const std::string& key, std::any value) { locals_[key] = std::move(value); }
    template <class T>
    const T* local(const std::string& key) const {
        auto it = locals_.find(key);
        return it == locals_.end() ? nullptr : std::any_cast<T>(&it->second);
    }

    // --- response --------------------------------------------------------
    Context& status(int code) {
        status_ = code;
        return *this;
    }
    int statusCode() const { return status_; }
    // Replaces every response header of that name; CR and LF are dropped.
    Context& setHeader(std::string_view name, std::string_view value);
    Context& addHeader(std::string_view name, std::string_view value);
    std::string_view responseHeader(std::string_view name) const;
    const std::vector<Header>& responseHeaders() const { return resHeaders_; }
    // Body writers; the content type is set unless the handler set one.
    void send(std::string body);
    // Sends bytes that live for the whole process (embedded files) uncopied.
    void sendStatic(std::string_view body);
    void text(std::string_view body);
    void json(const nlohmann::json& value);
    // JSON text already encoded, sent as json() would send its value.
    void jsonText(std::string body);
    void redirect(std::string_view location, int code = 302);
    std::string_view responseBody() const { return staticBody_ ? *staticBody_ : std::string_view(resBody_); }
    void clearResponse();

    // --- streaming -------------------------------------------------------
    // Sends the status and headers with the first call, then each chunk at
    // once. Returns false when the client has gone (the handler should stop).
    bool write(std::string_view chunk);
    bool streaming() const { return streamed_; }
    // Hands the rest of the answer to the server's I/O thread (see
    // AsyncBody). False when this context cannot do that (one not served by
    // the server, or one that has already written); the handler then writes
    // itself.
    bool streamAsync(std::shared_ptr<AsyncBody> body);
    const std::shared_ptr<AsyncBody>& asyncBody() const { return asyncBody_; }
    // Hang-ups are noticed from the first call of clientGone, stopToken,
    // waitFor or write on; before that nobody is listening.
    bool clientGone() const {
        watchClient();
        return gone_;
    }
    // Fires when the client goes away or the process shuts down.
    std::stop_token stopToken();
    // Waits for `d`; false when the client went away or shutdown began.
    bool waitFor(std::chrono::steady_clock::duration d);

    // --- chain -----------------------------------------------------------
    // Runs the next matching middleware or route; throws a 404 dv::Error
    // when none is left.
    void next();

    // --- thread ----------------------------------------------------------
    // True while the request runs on its connection's I/O thread (a route
    // with RouteOptions::ioThread), where nothing may block.
    bool onIoThread() const { return ioThread_; }
    // Called by a handler that is about to do something that may block,
    // before it has changed anything outside the context. On the I/O thread
    // it returns true, and the handler returns at once: the server runs the
    // request again, from the first middleware, on a worker. On a worker it
    // returns false and the handler goes on.
    bool deferToWorker();
    bool deferred() const { return deferred_; }
    // A pure result of the run that deferred (the decoded body), kept across
    // the rewind so that the worker's run takes it instead of computing it
    // again. Nothing with a side effect belongs here. It is dropped when a
    // run of the chain ends without deferring, taken or not.
    template <class T>
    void carry(T value) {
        carried_ = std::move(value);
    }
    template <class T>
    std::optional<T> takeCarried() {
        T* value = std::any_cast<T>(&carried_);
        if (!value) return std::nullopt;
        std::optional<T> out(std::move(*value));
        carried_.reset();
        return out;
    }

    // Used by the server.
    void attach(const Router* router, StreamSink* sink);
    void markGone();
    void setIoThread(bool on) { ioThread_ = on; }
    // After a deferral: the answer and the middleware's values are dropped
    // (what was carried stays), so the request starts afresh on its worker.
    void rewind();
    // Undoes a gzip or deflate Content-Encoding of the body before the
    // handlers see it (the header goes with it); other codings are left as
    // sent. A decoded body over `limit` is dropped and marked too large.
    enum class BodyDecoding { Unchanged, Decoded, TooLarge, Malformed };
    BodyDecoding decodeBody(std::size_t limit);

private:
    friend class Router;
    void watchClient() const;
    Request req_;
    std::string path_;
    std::string rawQuery_;
    std::string lowerPath_;
    std::vector<std::pair<std::size_t, std::size_t>> segments_;  // offset, length in path_
    std::vector<std::pair<std::string_view, std::string>> params_;
    mutable std::optional<std::vector<std::pair<std::string, std::string>>> queries_;
    mutable std::unique_ptr<Form> form_;
    std::map<std::string, std::any, std::less<>> locals_;

    int status_ = 200;
    std::vector<Header> resHeaders_;
    std::string resBody_;
    std::optional<std::string_view> staticBody_;
    bool streamed_ = false;
    std::shared_ptr<AsyncBody> asyncBody_;
    bool ioThread_ = false;
    bool deferred_ = false;
    std::any carried_;

    const Router* router_ = nullptr;
    std::size_t position_ = 0;
    StreamSink* sink_ = nullptr;
    mutable bool watching_ = false;
    std::stop_source stop_;
    std::atomic<bool> gone_{false};
    std::unique_ptr<std::stop_callback<std::function<void()>>> shutdownLink_;
};

// Parses JSON text, refusing nesting deeper than kMaxJsonDepth levels (the
// worker stacks are small). Returns false for malformed or too deeply nested text.
inline constexpr int kMaxJsonDepth = 512;
bool parseJson(std::string_view text, nlohmann::json& out);
// Whether the text is JSON at all, checked without building it (so nesting
// of any depth costs about the text's size): tells a refusal of parseJson
// for depth from one for syntax.
bool jsonSyntaxValid(std::string_view text);

// Answers an exception the way the application's default error answer does:
// a dv::Error with its status (500 when it carries none) and its text as
// plain text; anything else 500 with a generic text. Nothing is written
// once a stream has started.
void answerError(Context& ctx, std::exception_ptr error);

}  // namespace dv::http
