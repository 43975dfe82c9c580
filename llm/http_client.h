#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "llm/context.h"

namespace dv::llm {

inline constexpr size_t kMaxResponseBytes = 32u << 20;  // 33,554,432
inline constexpr int64_t kDefaultTimeoutMs = 60000;
inline constexpr const char* kResponseTooLarge = "上游响应体超过 32 MiB 限制";

struct Header {
    std::string name;
    std::string value;
};
using Headers = std::vector<Header>;

// First value of a header, names compared without regard to letter case.
const std::string* findHeader(const Headers& headers, std::string_view name);

// An egress proxy: scheme "http", "https" or "socks5" (names are resolved by
// the proxy, as socks5h), host (an IPv6 literal without brackets is fine).
struct ProxyConfig {
    std::string scheme = "http";
    std::string host;
    int port = 0;
    std::string username;  // credentials are sent only when this is not empty
    std::string password;
};

// The proxy's URL without credentials: scheme://host:port, IPv6 bracketed.
std::string proxyURL(const ProxyConfig& proxy);

struct HttpClientOptions {
    int64_t timeoutMs = kDefaultTimeoutMs;  // whole exchange; <= 0 means 60 s
    size_t maxResponseBytes = kMaxResponseBytes;
    std::optional<ProxyConfig> proxy;
    // Tunnel plain-HTTP calls through the proxy with CONNECT as well
    // (HTTPS calls always tunnel).
    bool proxyTunnel = false;
    // Sent with every request of this client; a request's own header of the
    // same name wins.
    Headers headers;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    // Ask for any encoding the client can decode and hand back the decoded
    // body; the caller's own Accept-Encoding is then dropped.
    bool decompress = true;
};

struct HttpResponse {
    int status = 0;
    Headers headers;   // without Content-Encoding/Content-Length once decoded
    std::string body;  // empty for streamed calls
    bool uncompressed = false;  // the body was decoded from a content encoding
};

// A failed exchange that never got an answer: connection, time-out, size cap.
// `cancelled()` tells a call stopped by its context apart; `local()` one
// that failed on this machine before anything was sent (no descriptor or
// memory for it, a socket that could not be made), which says nothing of
// the upstream.
class TransportError : public dv::Error {
public:
    TransportError(const std::string& message, bool cancelled = false, bool timedOut = false, bool local = false)
        : dv::Error(message), cancelled_(cancelled), timedOut_(timedOut), local_(local) {}
    bool cancelled() const noexcept { return cancelled_; }
    bool timedOut() const noexcept { return timedOut_; }
    bool local() const noexcept { return local_; }

private:
    bool cancelled_;
    bool timedOut_;
    bool local_;
};

// An upstream answer with an error status; `status()` is the upstream's.
class UpstreamError : public dv::Error {
public:
    UpstreamError(int status, std::string body);
    const std::string& body() const noexcept { return body_; }

private:
    std::string body_;
};

// A general HTTP client over libcurl. Redirects are never followed (a 3xx
// answer comes back as it is). Direct calls reuse kept-alive connections
// across all clients of the process and honour the proxy environment
// variables (read once, at the process's first call); calls through `proxy`
// open a connection of their own each time and never keep it. A request is
// sent once: when the kept connection it went out on closes without an
// answer, the call fails rather than sending it again. Every call is
// bounded by the time-out and by the context's deadline, and stops soon
// after the context is cancelled.
// One client may serve many threads at once.
class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options = {});

    const HttpClientOptions& options() const { return *options_; }

    // Whole answer, read up to the size cap. Throws TransportError.
    HttpResponse send(const HttpRequest& request, const Context& ctx = {}) const;

    // Streamed answer: `onResponse` once the status and headers are in (return
    // false to stop), then `onData` for every piece of the body as it arrives
    // (return false to stop). Returns the response head after the body ended
    // or a callback stopped it. Throws TransportError; an exception thrown by
    // a callback stops the call and is rethrown.
    using OnResponse = std::function<bool(const HttpResponse&)>;
    using OnData = std::function<bool(std::string_view)>;
    HttpResponse stream(const HttpRequest& request, const Context& ctx, const OnResponse& onResponse,
                        const OnData& onData) const;

    // The same call without a thread of its own: it runs on one of the
    // process's transfer loops (libcurl's multi interface over epoll), so an
    // open stream costs its connection and buffers. The handlers run on the
    // loop's thread and must not block. `onData` may ask to pause: the piece
    // it was given is then handed to it again once `resume()` is called, and
    // nothing more is read from the upstream meanwhile. `onDone` comes last,
    // exactly once, with the response head and the call's error (none when
    // the body ended or a handler stopped it), also after `cancel()`.
    enum class DataAction { Continue, Pause, Stop };
    struct StreamHandlers {
        OnResponse onResponse;
        std::function<DataAction(std::string_view)> onData;
        std::function<void(HttpResponse head, std::exception_ptr error)> onDone;
    };
    class StreamCall {
    public:
        virtual ~StreamCall() = default;
        // Stops the call soon; any thread.
        virtual void cancel() = 0;
        // Reads again after a pause; any thread.
        virtual void resume() = 0;
    };
    std::shared_ptr<StreamCall> startStream(const HttpRequest& request, const Context& ctx,
                                            StreamHandlers handlers) const;

    // `send` without a thread of its own: the call runs on a transfer loop
    // with the same size cap, decoding and time-out, and `onDone` gets the
    // whole answer, or the TransportError that send would have thrown,
    // exactly once on the loop's thread (it must not block). Throws
    // TransportError only when the call cannot even start.
    using OnSent = std::function<void(HttpResponse response, std::exception_ptr error)>;
    void startSend(HttpRequest request, const Context& ctx, OnSent onDone) const;

private:
    std::shared_ptr<const HttpClientOptions> options_;  // shared with the calls on transfer loops
};

// Closes the upstream connections that the transfer loops keep for reuse,
// on each loop that has had no call for `idleFor` (the housekeeping tick
// does this with 30 s). Returns once every loop has looked, with the number
// of loops that closed theirs.
size_t closeIdleLoopConnections(std::chrono::steady_clock::duration idleFor);

}  // namespace dv::llm
