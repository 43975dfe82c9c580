// The one translation unit that includes Beast and Asio: keep it that way,
// each of them costs tens of seconds and gigabytes to compile.
#include <utility>  // Boost 1.74 Asio uses std::exchange without including it.

#include "core/http/server.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <ctime>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/error.h"
#include "core/http/shutdown.h"
#include "toolkit/strings.h"
#include "toolkit/thread_name.h"

namespace dv::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

const char* reason(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 413: return "Request Entity Too Large";
        case 414: return "Request URI Too Long";
        case 415: return "Unsupported Media Type";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return status < 400 ? "OK" : status < 500 ? "Client Error" : "Server Error";
    }
}

// "Date" header value, rebuilt once a second per thread.
const std::string& httpDate() {
    thread_local std::time_t last = 0;
    thread_local std::string text;
    std::time_t now = std::time(nullptr);
    if (now != last) {
        last = now;
        std::tm tm{};
        gmtime_r(&now, &tm);
        char buf[64];
        std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        text = buf;
    }
    return text;
}

bool managedHeader(std::string_view name) {
    return iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") || iequals(name, "Connection");
}

bool bodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

// Status line and headers; `length` < 0 means a chunked (or close-delimited) body.
std::string headBlock(int status, const std::vector<Header>& headers, long long length, bool keepAlive,
                      int version, bool chunked) {
    std::string out;
    out.reserve(256);
    out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    out += reason(status);
    out += "\r\n";
    bool hasType = false, hasDate = false;
    bool askedKeepAlive = false;  // event streams announce it on HTTP/1.1 too
    for (const auto& h : headers) {
        if (iequals(h.name, "Connection") && iequals(h.value, "keep-alive")) askedKeepAlive = true;
        if (managedHeader(h.name)) continue;
        if (iequals(h.name, "Content-Type")) hasType = true;
        if (iequals(h.name, "Date")) hasDate = true;  // a relayed answer keeps the upstream's
        out += h.name;
        out += ": ";
        out += h.value;
        out += "\r\n";
    }
    if (!hasType && bodyAllowed(status) && length != 0) out += "Content-Type: text/plain; charset=utf-8\r\n";
    if (bodyAllowed(status)) {
        if (length >= 0) {
            out += "Content-Length: ";
            out += std::to_string(length);
            out += "\r\n";
        } else if (chunked) {
            out += "Transfer-Encoding: chunked\r\n";
        }
    }
    if (!hasDate) {
        out += "Date: ";
        out += httpDate();
        out += "\r\n";
    }
    if (!keepAlive) out += "Connection: close\r\n";
    else if (version == 10 || askedKeepAlive) out += "Connection: keep-alive\r\n";
    out += "\r\n";
    return out;
}

using RequestParser = bhttp::request_parser<bhttp::string_body>;

// The status that refuses a request's framing once its headers are read, or
// 0 when its body can be read as the parser frames it. The parser takes a
// Transfer-Encoding that does not end in chunked for no body at all, and
// frames by a Content-Length that follows one: that body would be read as
// the next request. A framing that cannot be known for certain is 400; a
// sound chunked one behind other codings is 501, as chunked is the only
// coding decoded here.
int framingRefusal(const RequestParser& parser) {
    const auto& msg = parser.get();
    if (msg.find(bhttp::field::transfer_encoding) == msg.end()) return 0;
    // An HTTP/1.0 request cannot carry a transfer coding, and a length beside
    // one is what a front proxy and this server would frame differently.
    if (msg.version() < 11 || msg.find(bhttp::field::content_length) != msg.end()) return 400;
    std::size_t codings = 0;
    bool lastChunked = false, chunkedBefore = false;
    for (const auto& f : msg) {
        if (f.name() != bhttp::field::transfer_encoding) continue;
        for (std::string_view rest = sv(f.value());;) {
            auto comma = rest.find(',');
            std::string_view item = toolkit::trimChars(rest.substr(0, comma), " \t");
            if (!item.empty()) {
                std::string_view name = toolkit::trimChars(item.substr(0, item.find(';')), " \t");
                chunkedBefore = chunkedBefore || lastChunked;
                lastChunked = iequals(name, "chunked");
                // chunked has no parameters: the parser frames one with them
                // as chunked, a proxy might not.
                if (lastChunked && name.size() != item.size()) return 400;
                ++codings;
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (!lastChunked || chunkedBefore || !parser.chunked()) return 400;
    return codings == 1 ? 0 : 501;
}

}  // namespace

class Connection;

struct Server::Impl {
    Impl(const Router& r, Options o) : router(r), options(o), pool(o.workers) {
        unsigned n = options.ioThreads;
        if (n == 0) n = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
        for (unsigned i = 0; i < n; ++i) {
            contexts.push_back(std::make_unique<asio::io_context>(1));
            guards.emplace_back(asio::make_work_guard(*contexts.back()));
        }
        acceptor.emplace(*contexts[0]);
    }

    void accept();
    void retryAccept();
    // False once the stop has seen the last request end: nothing new starts.
    bool requestStarted() {
        inflight.fetch_add(1);
        if (drained.load()) {
            requestEnded();
            return false;
        }
        return true;
    }
    void requestEnded() {
        if (inflight.fetch_sub(1) == 1 && stoppingFlag.load()) {
            std::lock_guard lock(mu);
            cv.notify_all();
        }
    }
    bool stopping() const { return stoppingFlag.load(std::memory_order_acquire); }

    const Router& router;
    Options options;
    WorkerPool pool;

    mutable std::mutex mu;
    std::condition_variable cv;
    std::atomic<std::size_t> inflight{0};
    std::unordered_map<Connection*, std::weak_ptr<Connection>> live;
    std::atomic<bool> stoppingFlag{false};
    std::atomic<bool> drained{false};
    bool stopDone = false;
    bool serving = false;
    bool bound = false;

    // Destroyed first: pending handlers still hold connections that
    // unregister from `live` under `mu`.
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::optional<tcp::acceptor> acceptor;
    std::optional<asio::steady_timer> acceptRetry;
    std::size_t nextContext = 0;

    ~Impl() {
        acceptor.reset();
        acceptRetry.reset();
        guards.clear();
        contexts.clear();
    }
};

// One request being handled: the context and the streamed-answer sink.
struct Exchange : StreamSink {
    Exchange(Request r, std::shared_ptr<Connection> c) : ctx(std::move(r)), conn(std::move(c)) {}
    bool write(int status, const std::vector<Header>& headers, std::string_view chunk) override;
    void watch() override;
    bool runsAsyncBodies() const override { return true; }

    Context ctx;
    std::shared_ptr<Connection> conn;
    bool headSent = false;
    bool head = false;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Server::Impl& server, tcp::socket socket) : server_(server), socket_(std::move(socket)) {
        error_code ec;
        auto ep = socket_.remote_endpoint(ec);
        if (!ec) {
            // An IPv4 client of the dual-stack socket shows as ::ffff:a.b.c.d;
            // IP rules and logs want its own address.
            auto address = ep.address();
            if (address.is_v6() && address.to_v6().is_v4_mapped())
                address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
            ip_ = address.to_string();
        }
        socket_.set_option(tcp::no_delay(true), ec);
        socket_.set_option(asio::socket_base::keep_alive(true), ec);
        // finish's inline write must never wait; the asynchronous operations
        // are non-blocking either way.
        socket_.non_blocking(true, ec);
    }
    ~Connection() {
        release();
        std::lock_guard lock(server_.mu);
        server_.live.erase(this);
    }

    void start() { readHeader(); }
    tcp::socket::executor_type socketExecutor() { return socket_.get_executor(); }

    // Server stop: an idle connection closes now, a busy one after its answer.
    void onServerStop() {
        if (closed_) return;
        if (asyncWriting_) guardStuckWrite();
        bool idle = !busy_ && (resume_ || (reading_ && !body_ && parser_ && !parser_->got_some() && buffer_.size() == 0));
        if (idle) close();
    }

    void close() {
        // A handler still running keeps its request counted until finish().
        if (!busy_) release();
        if (closed_) return;
        closed_ = true;
        error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
    }

    // Called on a worker thread by a streaming handler.
    bool streamWrite(Exchange& ex, int status, const std::vector<Header>& headers, std::string_view chunk) {
        if (peerGone_.load()) return false;
        std::string bytes;
        if (!ex.headSent) {
            ex.headSent = true;
            if (version_ == 10) keepAlive_ = false;
            bytes = headBlock(status, headers, -1, keepAlive_, version_, version_ != 10);
        }
        if (!ex.head && !chunk.empty()) {
            if (version_ != 10) {
                char size[24];
                std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
                bytes += size;
                bytes.append(chunk);
                bytes += "\r\n";
            } else {
                bytes.append(chunk);
            }
        }
        if (bytes.empty()) return true;
        std::promise<bool> done;
        auto result = done.get_future();
        asio::post(socket_.get_executor(), [self = shared_from_this(), &bytes, &done] {
            if (self->closed_) {
                done.set_value(false);
                return;
            }
            asio::async_write(self->socket_, asio::buffer(bytes),
                              [&done](error_code ec, std::size_t) { done.set_value(!ec); });
        });
        // A client that stops reading would hold this write (and the
        // graceful stop) for as long as TCP keeps retrying: once shutdown has
        // begun, a write still stuck after a second closes the connection.
        int stuck = 0;
        while (result.wait_for(std::chrono::milliseconds(250)) != std::future_status::ready) {
            if (!dv::shutdown::requested()) {
                stuck = 0;
            } else if (++stuck == 4) {
                asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
            }
        }
        bool ok = result.get();
        if (!ok) peerGone_ = true;
        return ok;
    }

private:
    void readHeader() {
        if (closed_) return;
        if (server_.stopping()) {
            close();
            return;
        }
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_.options.headerLimit));
        // Not boost::none: Beast 1.74 compares a length with an empty limit
        // as "greater" and refuses every body.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        body_ = false;
        reading_ = true;
        if (buffer_.size() == 0) return awaitFirstBytes();
        readHeaderRest();
    }

    // A request is in progress from its first byte, so that a stop waits for
    // one whose headers or body are still arriving; until then the
    // connection is idle and a stop closes it.
    void awaitFirstBytes() {
        socket_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](error_code ec, std::size_t n) {
            if (self->closed_) return;
            if (ec) {
                self->reading_ = false;
                return self->close();
            }
            self->buffer_.commit(n);
            self->readHeaderRest();
        });
    }

    void readHeaderRest() {
        if (!claim()) {
            reading_ = false;
            return close();
        }
        error_code ec;
        if (parseBuffered(false, ec)) return onHeader(ec);
        bhttp::async_read_header(socket_, buffer_, *parser_,
                                 [self = shared_from_this()](error_code ec, std::size_t) { self->onHeader(ec); });
    }

    // What the last read already holds is parsed here: Beast's read would
    // parse it too, then post its completion for a turn of the scheduler
    // (a zero-time epoll_wait) before the handler. True when no read is
    // needed: the header (or, with `whole`, the message) is complete, or the
    // parser failed with `ec`.
    bool parseBuffered(bool whole, error_code& ec) {
        parser_->eager(whole);
        while (buffer_.size() > 0) {
            std::size_t used = parser_->put(buffer_.data(), ec);
            buffer_.consume(used);
            if (ec == bhttp::error::need_more) {
                ec = {};
                return false;
            }
            if (ec || (whole ? parser_->is_done() : parser_->is_header_done())) return true;
            if (used == 0) return false;
        }
        return false;
    }

    // The connection's share of the server's in-flight count, taken once per
    // request; false when the stop has already drained.
    bool claim() {
        if (counted_) return true;
        if (!server_.requestStarted()) return false;
        counted_ = true;
        return true;
    }
    void release() {
        if (!counted_) return;
        counted_ = false;
        server_.requestEnded();
    }

    void onHeader(error_code ec) {
        reading_ = false;
        if (closed_) return;
        if (ec) {
            if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
                ec == asio::error::connection_reset || !parser_->got_some()) {
                close();
            } else if (ec == bhttp::error::header_limit) {
                reject(431);
            } else {
                reject(400);
            }
            return;
        }
        // Before any route is chosen: no handler sees a request whose body
        // could be read as another.
        if (int refusal = framingRefusal(*parser_)) return reject(refusal);
        auto& msg = parser_->get();
        // HTTP/1.1 requires Host (RFC 9112, section 3.2); 1.0 predates it.
        if (msg.version() >= 11 && msg.find(bhttp::field::host) == msg.end()) {
            reject(400);
            return;
        }
        std::size_t limit = server_.options.bodyLimit;
        const RouteOptions* route = server_.router.hasRouteLimits()
                                        ? server_.router.routeFor(sv(msg.method_string()), sv(msg.target()))
                                        : nullptr;
        if (route && route->bodyLimit) limit = route->bodyLimit;
        route_ = route;
        auto declared = parser_->content_length();
        if (declared && *declared > limit) {
            tooLarge();
            return;
        }
        parser_->body_limit(limit);
        if (parser_->is_done()) {
            dispatch(false);
            return;
        }
        auto expect = msg[bhttp::field::expect];
        if (iequals(sv(expect), "100-continue")) {
            static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
            asio::async_write(socket_, asio::buffer(cont), [self = shared_from_this()](error_code ec, std::size_t) {
                if (ec) return self->close();
                self->readBody();
            });
            return;
        }
        readBody();
    }

    void readBody() {
        reading_ = true;
        body_ = true;
        error_code ec;
        if (parseBuffered(true, ec)) return onBody(ec);
        bhttp::async_read(socket_, buffer_, *parser_,
                          [self = shared_from_this()](error_code ec, std::size_t) { self->onBody(ec); });
    }

    void onBody(error_code ec) {
        reading_ = false;
        if (closed_) return;
        if (ec == bhttp::error::body_limit) return tooLarge();
        if (ec) {
            if (ec == asio::error::eof || ec == bhttp::error::partial_message || ec == asio::error::operation_aborted ||
                ec == asio::error::connection_reset)
                return close();
            return reject(400);
        }
        dispatch(false);
    }

    // A body over the route's limit: the route's own answer if it has one,
    // else plain 413. The connection closes afterwards (the body is unread).
    void tooLarge() {
        keepAlive_ = false;
        if (route_ && route_->onBodyTooLarge) {
            dispatch(true);
            return;
        }
        reject(413);
    }

    // Answers a request refused before its handlers (its framing, its head,
    // its size) and closes: whatever follows it on the connection is
    // discarded unread.
    void reject(int status) {
        keepAlive_ = false;
        std::string_view text = reason(status);
        auto bytes = std::make_shared<std::string>(
            headBlock(status, {{"Content-Type", "text/plain; charset=utf-8"}}, (long long)text.size(), false, 11, false));
        bytes->append(text);
        if (!claim()) return close();
        asio::async_write(socket_, asio::buffer(*bytes), [self = shared_from_this(), bytes](error_code, std::size_t) {
            self->release();
            self->lingerClose();
        });
    }

    // Half-closes and discards what the client still sends for a moment,
    // so that it reads our answer instead of a reset.
    void lingerClose() {
        if (closed_ || closing_) return;
        closing_ = true;
        error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        buffer_.clear();
        linger_.emplace(socket_.get_executor());
        linger_->expires_after(std::chrono::seconds(2));
        linger_->async_wait([self = shared_from_this()](error_code) { self->close(); });
        if (!watching_) watch();
    }

    void dispatch(bool oversize) {
        auto& msg = parser_->get();
        Request req;
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        req.headers.reserve(16);
        for (const auto& f : msg) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
        req.version = msg.version() == 10 ? 10 : 11;
        req.remoteIp = ip_;
        req.bodyTooLarge = oversize;
        if (!oversize) req.body = std::move(msg.body());
        version_ = req.version;
        if (!msg.keep_alive()) keepAlive_ = false;
        bool head = req.method == "HEAD";
        parser_.reset();

        auto ex = std::make_shared<Exchange>(std::move(req), shared_from_this());
        ex->head = head;
        ex->ctx.attach(&server_.router, ex.get());
        exchange_ = ex;
        busy_ = true;
        if (!claim()) {
            exchange_.reset();
            busy_ = false;
            return close();
        }

        const RouteOptions* limits = route_;
        const RouteOptions* route = oversize ? route_ : nullptr;
        std::size_t limit = limits && limits->bodyLimit ? limits->bodyLimit : server_.options.bodyLimit;
        if (!oversize && limits && limits->ioThread && !ex->ctx.hasHeader("Content-Encoding")) {
            ex->ctx.setIoThread(true);
            server_.router.handle(ex->ctx);
            if (!ex->ctx.deferred()) return handlersDone(ex);
            ex->ctx.rewind();
        }
        runOnWorker(ex, route, limits, limit);
    }

    // The request's handlers on a worker: `route` set for a body refused
    // unread, `limits` the route's options, if any.
    void runOnWorker(const std::shared_ptr<Exchange>& ex, const RouteOptions* route, const RouteOptions* limits,
                     std::size_t limit) {
        server_.pool.submit([ex, route, limits, limit] {
            auto tooLarge = [&](const RouteOptions* r) {
                try {
                    r->onBodyTooLarge(ex->ctx);
                } catch (...) {
                    answerError(ex->ctx, std::current_exception());
                }
            };
            if (route) {
                tooLarge(route);
            } else {
                // Decoded here, on a worker: a large body must not hold up
                // the I/O thread.
                switch (ex->ctx.decodeBody(limit)) {
                    case Context::BodyDecoding::TooLarge:
                        if (limits && limits->onBodyTooLarge) tooLarge(limits);
                        else ex->ctx.status(413).text("Request Entity Too Large");
                        break;
                    case Context::BodyDecoding::Malformed:
                        ex->ctx.status(400).text("Bad Request");
                        break;
                    default:
                        ex->conn->server_.router.handle(ex->ctx);
                }
            }
            auto conn = ex->conn;
            auto body = ex->ctx.asyncBody();
            if (body && body->startsOnWake()) return conn->startOnWake(ex, body);
            asio::post(conn->socket_.get_executor(), [conn, ex] { conn->handlersDone(ex); });
        });
    }

    // On the handler's worker: the body's first wake takes it up here. Until
    // then the exchange (which holds this connection) waits in `deferred_`.
    void startOnWake(const std::shared_ptr<Exchange>& ex, const std::shared_ptr<AsyncBody>& body) {
        {
            std::lock_guard lock(deferredMu_);
            deferred_ = ex;
        }
        body->start(asyncWake());
    }

    // Back on the I/O thread at a deferred body's first wake.
    void takeUpDeferred() {
        std::shared_ptr<Exchange> ex;
        {
            std::lock_guard lock(deferredMu_);
            ex = std::move(deferred_);
        }
        if (!ex) return;
        if (closed_) return endAsyncOnWorker(ex, ex->ctx.asyncBody(), true);
        takeUpAsync(ex);
    }

    void handlersDone(const std::shared_ptr<Exchange>& ex) {
        if (ex->ctx.asyncBody() && !closed_) return startAsync(ex);
        if (auto body = ex->ctx.asyncBody()) return endAsyncOnWorker(ex, body, true);
        finish(*ex);
    }

    // --- an answer written from this I/O thread (AsyncBody) ----------------

    void startAsync(const std::shared_ptr<Exchange>& ex) {
        ex->ctx.asyncBody()->start(asyncWake());
        takeUpAsync(ex);
    }

    void takeUpAsync(const std::shared_ptr<Exchange>& ex) {
        asyncEx_ = ex;
        asyncBody_ = ex->ctx.asyncBody();
        asyncTimer_.emplace(socket_.get_executor());
        // Notices a hang-up while the body has nothing to send.
        if (!watching_ && buffer_.size() == 0) watch();
        pumpAsync();
    }

    std::function<void()> asyncWake() {
        std::weak_ptr<Connection> weak = weak_from_this();
        return [weak] {
            auto self = weak.lock();
            // One pending wake is enough: pull takes everything that is ready.
            if (!self || self->asyncWakePending_.exchange(true)) return;
            asio::post(self->socket_.get_executor(), [self] {
                self->asyncWakePending_ = false;
                if (!self->asyncBody_) self->takeUpDeferred();
                else self->pumpAsync();
            });
        };
    }

    struct PulledBytes {
        std::string head, body;
        std::string_view tail;
        std::array<asio::const_buffer, 3> buffers() const {
            return {asio::buffer(head), asio::buffer(body), asio::buffer(tail.data(), tail.size())};
        }
    };

    void pumpAsync() {
        // A body's first write of a turn is sent here when the socket takes
        // it all (the asynchronous write would send it at once too, then
        // post its completion), and the body is pulled again at once, as
        // after any write; a second write in the same turn goes through the
        // scheduler, so that a body with more and more to send leaves the
        // thread to the other connections between its writes.
        for (bool first = true;; first = false) {
            if (!asyncBody_ || asyncWriting_ || asyncEnding_) return;
            if (closed_ || peerGone_) return endAsync(true);
            Exchange& ex = *asyncEx_;
            std::string out;
            AsyncBody::Pull pull;
            try {
                pull = asyncBody_->pull(out);
            } catch (...) {
                return endAsync(true);  // nothing sound can follow on this connection
            }
            if (!ex.headSent && (!out.empty() || pull.done)) {
                try {
                    asyncBody_->respond(ex.ctx);
                } catch (...) {
                    return endAsync(true);
                }
                // Nothing streamed at all: the context's answer goes out whole,
                // after finish unless the body has nothing left for it.
                if (out.empty()) return pull.settled ? answerSettled() : endAsync(false);
            }
            if (!out.empty()) {
                // The pulled bytes go out as they are, between the head (and the
                // chunk's size) and the chunk's end: one write, no copy of them.
                auto bytes = std::make_shared<PulledBytes>();
                if (!ex.headSent) {
                    ex.headSent = true;
                    if (version_ == 10) keepAlive_ = false;
                    bytes->head = headBlock(ex.ctx.statusCode(), ex.ctx.responseHeaders(), -1, keepAlive_, version_,
                                            version_ != 10);
                }
                if (!ex.head) {
                    if (version_ != 10) {
                        char size[24];
                        std::snprintf(size, sizeof size, "%zx\r\n", out.size());
                        bytes->head += size;
                        bytes->tail = "\r\n";
                    }
                    bytes->body = std::move(out);
                }
                std::size_t sent = 0;
                if (first) {
                    auto buffers = bytes->buffers();
                    error_code ec;
                    sent = sendNow(buffers, ec);
                    if (ec) {
                        peerGone_ = true;
                        return endAsync(true);
                    }
                    if (sent == asio::buffer_size(buffers)) {
                        if (pull.done) return endAsync(false);
                        continue;
                    }
                }
                startAsyncWrite(std::move(bytes), sent, pull.done);
            } else if (pull.done) {
                return endAsync(false);
            }
            return armAsyncWake(pull);
        }
    }

    // What the socket takes of `buffers` at once, without waiting; `ec` is
    // set for a failure only (a full send buffer is none).
    template <class Buffers>
    std::size_t sendNow(const Buffers& buffers, error_code& ec) {
        std::size_t sent = socket_.write_some(buffers, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
        return sent;
    }

    void startAsyncWrite(std::shared_ptr<PulledBytes> bytes, std::size_t sent, bool done) {
        asyncWriting_ = true;
        ++asyncWrites_;
        if (server_.stopping()) guardStuckWrite();
        boost::beast::buffers_suffix<std::array<asio::const_buffer, 3>> rest(bytes->buffers());
        rest.consume(sent);
        asio::async_write(socket_, rest, [self = shared_from_this(), bytes, done](error_code ec, std::size_t) {
            self->asyncWriting_ = false;
            if (ec) {
                self->peerGone_ = true;
                return self->endAsync(true);
            }
            if (done) return self->endAsync(false);
            self->pumpAsync();
        });
    }

    void armAsyncWake(const AsyncBody::Pull& pull) {
        if (pull.wakeAt && pull.wakeAt != asyncWakeAt_) {
            asyncWakeAt_ = pull.wakeAt;
            asyncTimer_->expires_at(*pull.wakeAt);
            asyncTimer_->async_wait([self = shared_from_this()](error_code ec) {
                if (ec) return;  // re-armed or ended
                self->asyncWakeAt_.reset();
                self->pumpAsync();
            });
        }
    }

    // Once shutdown has begun, a client that stops reading must not hold
    // the stop for as long as TCP keeps retrying: a write still stuck after
    // a second closes the connection.
    void guardStuckWrite() {
        if (!stuckTimer_) stuckTimer_.emplace(socket_.get_executor());
        stuckTimer_->expires_after(std::chrono::seconds(1));
        stuckTimer_->async_wait([self = shared_from_this(), write = asyncWrites_](error_code ec) {
            if (!ec && self->asyncWriting_ && self->asyncWrites_ == write) self->close();
        });
    }

    void endAsync(bool clientGone) {
        if (asyncEnding_) return;
        asyncEnding_ = true;
        if (asyncTimer_) asyncTimer_->cancel();
        endAsyncOnWorker(asyncEx_, asyncBody_, clientGone);
    }

    // A body that answered whole with nothing left to finish: its answer is
    // written from here without a trip to a worker.
    void answerSettled() {
        auto ex = std::move(asyncEx_);
        asyncBody_.reset();
        asyncTimer_.reset();
        stuckTimer_.reset();
        asyncWakeAt_.reset();
        finish(*ex);
    }

    // The body's finish may block (accounting): it runs on a worker, and the
    // answer ends back here afterwards.
    void endAsyncOnWorker(const std::shared_ptr<Exchange>& ex, const std::shared_ptr<AsyncBody>& body,
                          bool clientGone) {
        server_.pool.submit([self = shared_from_this(), ex, body, clientGone] {
            try {
                body->finish(clientGone);
            } catch (...) {
            }
            asio::post(self->socket_.get_executor(), [self, ex] {
                self->asyncBody_.reset();
                self->asyncEx_.reset();
                self->asyncTimer_.reset();
                self->stuckTimer_.reset();
                self->asyncEnding_ = false;
                self->asyncWakeAt_.reset();
                self->finish(*ex);
            });
        });
    }

public:
    // A handler wants to know when its client leaves (long polls, streams).
    void watchFromHandler() {
        asio::post(socket_.get_executor(), [self = shared_from_this()] {
            // Pipelined bytes already waiting: they are read next, no watch.
            if (self->busy_ && !self->watching_ && !self->closed_ && self->buffer_.size() == 0) self->watch();
        });
    }

private:
    // Reads while a handler runs: notices the client hanging up, and keeps
    // pipelined bytes for the next request.
    void watch() {
        watching_ = true;
        socket_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](error_code ec, std::size_t n) {
            self->onWatch(ec, n);
        });
    }

    void onWatch(error_code ec, std::size_t n) {
        watching_ = false;
        if (closing_) {
            if (ec || closed_) {
                if (linger_) linger_->cancel();
                return close();
            }
            buffer_.clear();
            return watch();
        }
        if (ec) {
            peerGone_ = true;
            if (auto ex = exchange_.lock()) ex->ctx.markGone();
            if (!busy_) close();
            else if (asyncBody_) pumpAsync();
            return;
        }
        buffer_.commit(n);
        if (closed_) return;
        if (!busy_) {
            if (resume_) {
                resume_ = false;
                readHeader();
            }
            return;
        }
        // Bytes of the next request arrived: stop watching, they are parsed
        // once this answer is out.
    }

    // Back on the I/O thread once the handlers returned.
    void finish(Exchange& ex) {
        if (closed_) return ended();
        if (server_.stopping()) keepAlive_ = false;
        auto bytes = std::make_shared<std::string>();
        Context& c = ex.ctx;
        if (ex.headSent) {
            if (peerGone_) return ended();
            if (version_ != 10 && !ex.head) *bytes = "0\r\n\r\n";
            else keepAlive_ = false;
        } else {
            std::string_view body = c.responseBody();
            bool withBody = bodyAllowed(c.statusCode());
            *bytes = headBlock(c.statusCode(), c.responseHeaders(), withBody ? (long long)body.size() : 0, keepAlive_,
                               version_, false);
            if (withBody && !ex.head) bytes->append(body);
        }
        if (bytes->empty()) return written(error_code{});
        // An answer that fits the socket's send buffer is sent here: the
        // asynchronous write would send it at once as well, then post its
        // completion for a turn of the scheduler. The rest, if any, goes on
        // asynchronously.
        std::size_t sent = 0;
        if (inlineDepth_ < kInlineDepth) {
            error_code ec;
            sent = sendNow(asio::buffer(*bytes), ec);
            if (ec) return written(ec);
            if (sent == bytes->size()) {
                struct Depth {
                    int& depth;
                    explicit Depth(int& d) : depth(++d) {}
                    ~Depth() { --depth; }
                } inlined(inlineDepth_);
                return written(error_code{});
            }
        }
        asio::async_write(socket_, asio::buffer(*bytes) + sent,
                          [self = shared_from_this(), bytes](error_code ec, std::size_t) { self->written(ec); });
    }

    void ended() {
        busy_ = false;
        release();
        close();
    }

    void written(error_code ec) {
        busy_ = false;
        exchange_.reset();
        release();
        if (ec || peerGone_) return close();
        if (!keepAlive_ || server_.stopping()) return lingerClose();
        if (watching_) {
            resume_ = true;  // the watch read becomes the next request's read
            return;
        }
        readHeader();
    }

    Server::Impl& server_;
    tcp::socket socket_;
    // Answers sent inline by finish, each going on to the next request
    // already buffered: past this depth (pipelined requests answered on
    // this thread) the write goes through the scheduler, which unwinds.
    static constexpr int kInlineDepth = 8;
    int inlineDepth_ = 0;
    boost::beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;
    std::optional<asio::steady_timer> linger_;
    std::weak_ptr<Exchange> exchange_;
    const RouteOptions* route_ = nullptr;
    // The answer being written from here, when its handler left one.
    std::shared_ptr<Exchange> asyncEx_;
    std::shared_ptr<AsyncBody> asyncBody_;
    std::optional<asio::steady_timer> asyncTimer_;
    std::optional<asio::steady_timer> stuckTimer_;
    std::optional<AsyncBody::Clock::time_point> asyncWakeAt_;
    std::atomic<bool> asyncWakePending_{false};
    bool asyncWriting_ = false;
    bool asyncEnding_ = false;
    std::uint64_t asyncWrites_ = 0;
    // A body started on its handler's worker, until its first wake.
    std::mutex deferredMu_;
    std::shared_ptr<Exchange> deferred_;
    std::string ip_;
    int version_ = 11;
    bool keepAlive_ = true;
    bool reading_ = false;
    bool body_ = false;
    bool busy_ = false;
    bool watching_ = false;
    bool resume_ = false;
    bool closed_ = false;
    bool closing_ = false;
    bool counted_ = false;  // holds one of the server's in-flight count
    std::atomic<bool> peerGone_{false};

    friend struct Exchange;
};

bool Exchange::write(int status, const std::vector<Header>& headers, std::string_view chunk) {
    return conn->streamWrite(*this, status, headers, chunk);
}

// A handler that listens for its client is a long poll or a stream: its
// worker's place goes to the next request.
void Exchange::watch() {
    WorkerPool::jobWaits();
    conn->watchFromHandler();
}

void Server::Impl::accept() {
    auto& target = *contexts[nextContext++ % contexts.size()];
    acceptor->async_accept(target, [this](error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
        if (ec) {
            // Out of descriptors and the like: try again shortly.
            retryAccept();
            return;
        }
        if (stopping()) return;
        auto conn = std::make_shared<Connection>(*this, std::move(socket));
        {
            std::lock_guard lock(mu);
            live.emplace(conn.get(), conn);
        }
        asio::post(conn->socketExecutor(), [conn] { conn->start(); });
        accept();
    });
}

void Server::Impl::retryAccept() {
    acceptRetry.emplace(*contexts[0]);
    acceptRetry->expires_after(std::chrono::milliseconds(100));
    acceptRetry->async_wait([this](error_code ec) {
        if (!ec && acceptor->is_open()) accept();
    });
}

Server::Server(const Router& router) : Server(router, Options{}) {}

Server::Server(const Router& router, Options options) : impl_(std::make_unique<Impl>(router, options)) {}

Server::~Server() {
    stop();
}

int Server::bind(const std::string& host, int port) {
    auto& acc = *impl_->acceptor;
    error_code ec;
    const char* failedOp = nullptr;
    auto fail = [&](const char* op) {
        failedOp = op;
        return false;
    };
    auto listenOn = [&](const asio::ip::address& address, bool dualStack) {
        tcp::endpoint ep(address, static_cast<unsigned short>(port));
        error_code ignored;
        acc.close(ignored);
        acc.open(ep.protocol(), ec);
        if (ec) return fail("socket");
        acc.set_option(asio::socket_base::reuse_address(true), ec);
        if (dualStack) {
            acc.set_option(asio::ip::v6_only(false), ec);
            if (ec) return fail("socket");
        }
        acc.bind(ep, ec);
        if (ec) return fail("bind");
        acc.listen(4096, ec);
        if (ec) return fail("listen");
        return true;
    };
    bool listening;
    if (host.empty()) {
        // Every address: one IPv6 socket that takes IPv4 too, or IPv4 alone
        // on a host without IPv6.
        listening = listenOn(asio::ip::address_v6::any(), true) || listenOn(asio::ip::address_v4::any(), false);
    } else {
        auto address = asio::ip::make_address(host, ec);
        if (ec) throw Error("listen tcp " + host + ":" + std::to_string(port) + ": invalid address");
        listening = listenOn(address, false);
    }
    if (!listening) {
        // Worded like the listener errors operators know: "listen tcp :8080: bind: address already in use".
        std::string text = ec.message();
        if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
        std::string shown = host == "0.0.0.0" ? "" : host;
        error_code ignored;
        acc.close(ignored);
        throw Error("listen tcp " + shown + ":" + std::to_string(port) + ": " + failedOp + ": " + text);
    }
    impl_->bound = true;
    impl_->accept();
    return acc.local_endpoint().port();
}

void Server::serve() {
    {
        std::lock_guard lock(impl_->mu);
        if (impl_->stoppingFlag || impl_->serving) return;
        impl_->serving = true;
    }
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < impl_->contexts.size(); ++i)
        threads.emplace_back([ctx = impl_->contexts[i].get(), i] {
            toolkit::nameThisThread("dv-io-" + std::to_string(i));
            ctx->run();
        });
    impl_->contexts[0]->run();
    for (auto& t : threads) t.join();
    std::lock_guard lock(impl_->mu);
    impl_->serving = false;
    impl_->cv.notify_all();
}

void Server::stop() {
    auto& s = *impl_;
    {
        std::unique_lock lock(s.mu);
        if (s.stoppingFlag) {
            s.cv.wait(lock, [&] { return s.stopDone; });
            return;
        }
        s.stoppingFlag = true;
    }
    auto eachConnection = [&](auto fn) {
        std::vector<std::shared_ptr<Connection>> conns;
        {
            std::lock_guard lock(s.mu);
            for (auto& [raw, weak] : s.live)
                if (auto c = weak.lock()) conns.push_back(std::move(c));
        }
        for (auto& c : conns) fn(c);
    };
    asio::post(*s.contexts[0], [&s] {
        error_code ec;
        if (s.acceptor) s.acceptor->close(ec);
        if (s.acceptRetry) s.acceptRetry->cancel();
    });
    eachConnection([](const std::shared_ptr<Connection>& c) {
        asio::post(c->socketExecutor(), [c] { c->onServerStop(); });
    });
    {
        std::unique_lock lock(s.mu);
        s.cv.wait(lock, [&] { return s.inflight.load() == 0; });
        s.drained = true;
        // A request that started while `drained` was being set backs out at once.
        s.cv.wait(lock, [&] { return s.inflight.load() == 0; });
    }
    eachConnection([](const std::shared_ptr<Connection>& c) {
        asio::post(c->socketExecutor(), [c] { c->close(); });
    });
    for (auto& g : s.guards) g.reset();
    {
        std::unique_lock lock(s.mu);
        // Connections just closed finish their last handlers quickly.
        if (!s.cv.wait_for(lock, std::chrono::seconds(5), [&] { return !s.serving; }))
            for (auto& c : s.contexts) c->stop();
        s.cv.wait(lock, [&] { return !s.serving; });
        s.stopDone = true;
        s.cv.notify_all();
    }
    if (!s.serving) {
        // Never served: run the queued handlers so connections are released.
        for (auto& c : s.contexts) {
            c->restart();
            c->poll();
        }
    }
}

std::size_t Server::inFlight() const { return impl_->inflight.load(); }

std::size_t Server::connections() const {
    std::lock_guard lock(impl_->mu);
    return impl_->live.size();
}

}  // namespace dv::http
