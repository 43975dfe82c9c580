#include "llm/http_client.h"

#include "core/housekeeping.h"
#include "core/log.h"
#include "toolkit/strings.h"
#include "toolkit/thread_name.h"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <future>
#include <optional>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace dv::llm {

namespace {

using toolkit::iequals;

// How long a kept-alive upstream connection may sit unused before it is
// closed, in the blocking pool and on the transfer loops alike.
constexpr std::chrono::seconds kIdleClose{30};

std::string_view trim(std::string_view s) { return toolkit::trimAsciiSpace(s); }

// Said once per process: under a shortage every further call fails the same
// way, and a line per call would only add to the load.
void noteDescriptorShortage(int err) {
    static std::atomic<bool> said{false};
    if (err != EMFILE && err != ENFILE) return;
    if (said.exchange(true, std::memory_order_relaxed)) return;
    rlimit lim{};
    const bool known = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY;
    log::error("上游连接失败：文件描述符已用尽",
               {{"error", std::strerror(err)},
                {"limit", known ? static_cast<int64_t>(lim.rlim_cur) : int64_t{-1}},
                {"scope", err == EMFILE ? "process" : "system"}});
}

// Process-wide curl state: DNS and TLS sessions are shared through one share
// handle, and kept-alive connections live in the easy handles of an idle pool
// (curl_easy_reset keeps a handle's connections), so direct calls reuse them.
class Curl {
public:
    static Curl& get() {
        static Curl* instance = new Curl();  // outlives every static user
        return *instance;
    }

    CURL* acquire() {
        {
            std::lock_guard lock(poolMutex_);
            if (!idle_.empty()) {
                CURL* h = idle_.back().handle;
                idle_.pop_back();
                return h;
            }
        }
        return curl_easy_init();
    }

    void release(CURL* h) {
        {
            std::lock_guard lock(poolMutex_);
            if (idle_.size() < kMaxIdle) {
                idle_.push_back({h, std::chrono::steady_clock::now()});
                return;
            }
        }
        curl_easy_cleanup(h);
    }

    // Closes the handles (and their kept-alive connections) left idle past
    // kIdleClose: a burst of calls leaves up to kMaxIdle of them, and the
    // pool hands out the most recent first, so the oldest would stay for
    // ever, each holding a socket and its buffers.
    void closeIdle() {
        std::vector<CURL*> stale;
        {
            std::lock_guard lock(poolMutex_);
            auto cutoff = std::chrono::steady_clock::now() - kIdleClose;
            auto end = std::find_if(idle_.begin(), idle_.end(), [&](const Idle& i) { return i.since > cutoff; });
            for (auto it = idle_.begin(); it != end; ++it) stale.push_back(it->handle);
            idle_.erase(idle_.begin(), end);
        }
        for (CURL* h : stale) curl_easy_cleanup(h);
    }

    CURLSH* share() const { return share_; }

private:
    // Above the number of blocking calls a busy server has in flight (one
    // per worker): a handle closed here takes its kept-alive connection
    // with it, and the next call pays for a new handle and a new connection.
    static constexpr size_t kMaxIdle = 1024;

    Curl() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        share_ = curl_share_init();
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Curl::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Curl::unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        closeIdleHook_ = core::onHousekeeping([this] { closeIdle(); });
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Curl*>(self)->locks_[data % kLocks].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Curl*>(self)->locks_[data % kLocks].unlock();
    }

    static constexpr int kLocks = CURL_LOCK_DATA_LAST;
    std::mutex locks_[kLocks];
    CURLSH* share_ = nullptr;
    struct Idle {
        CURL* handle;
        std::chrono::steady_clock::time_point since;
    };
    std::mutex poolMutex_;
    std::vector<Idle> idle_;  // oldest first
    std::shared_ptr<void> closeIdleHook_;
};

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Transfer {
    Transfer(const HttpClientOptions& o, const Context& c) : options(o), ctx(c) {}
    const HttpClientOptions& options;
    Context ctx;
    const HttpClient::OnResponse* onResponse = nullptr;
    const HttpClient::OnData* onData = nullptr;  // null: collect the body
    // Set for calls on a transfer loop, in place of onData.
    const std::function<HttpClient::DataAction(std::string_view)>* loopData = nullptr;
    bool decompress = true;

    HttpResponse response;
    bool headDone = false;
    size_t received = 0;
    bool tooLarge = false;
    bool stopped = false;
    bool cancelled = false;
    int socketError = 0;  // errno of a socket this machine had no room to make
    std::exception_ptr callbackError;

    // Ends one header block: 1xx interim answers are skipped, the final one
    // is checked against the cap and handed to the caller.
    bool finishHead() {
        if (response.status < 200) {
            response.headers.clear();
            return true;
        }
        headDone = true;
        auto& hs = response.headers;
        const std::string* enc = findHeader(hs, "Content-Encoding");
        if (decompress && enc && !iequals(trim(*enc), "identity") && !trim(*enc).empty()) {
            response.uncompressed = true;
            hs.erase(std::remove_if(hs.begin(), hs.end(),
                                    [](const Header& h) {
                                        return iequals(h.name, "Content-Encoding") || iequals(h.name, "Content-Length");
                                    }),
                     hs.end());
        } else if (const std::string* len = findHeader(hs, "Content-Length")) {
            const std::string_view text = trim(*len);
            unsigned long long declared = 0;
            auto ec = std::from_chars(text.data(), text.data() + text.size(), declared).ec;
            if (ec == std::errc() && declared > options.maxResponseBytes) {
                tooLarge = true;
                return false;
            }
        }
        if (onResponse && *onResponse) {
            try {
                if (!(*onResponse)(response)) {
                    stopped = true;
                    return false;
                }
            } catch (...) {
                callbackError = std::current_exception();
                return false;
            }
        }
        return true;
    }

    static size_t onHeaderLine(char* data, size_t size, size_t n, void* self) {
        auto* t = static_cast<Transfer*>(self);
        size_t len = size * n;
        if (t->headDone) return len;  // trailers of a chunked body
        std::string_view line(data, len);
        if (line.rfind("HTTP/", 0) == 0) {
            t->response.headers.clear();
            auto sp = line.find(' ');
            int status = 0;
            if (sp != std::string_view::npos) {
                auto code = line.substr(sp + 1, 3);
                std::from_chars(code.data(), code.data() + code.size(), status);
            }
            t->response.status = status;
            return len;
        }
        std::string_view body = line;
        while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
        if (body.empty()) return t->finishHead() ? len : 0;
        if ((body.front() == ' ' || body.front() == '\t') && !t->response.headers.empty()) {
            t->response.headers.back().value += ' ';
            t->response.headers.back().value += trim(body);
            return len;
        }
        auto colon = body.find(':');
        if (colon == std::string_view::npos) return len;
        t->response.headers.push_back({std::string(trim(body.substr(0, colon))), std::string(trim(body.substr(colon + 1)))});
        return len;
    }

    static size_t onBody(char* data, size_t size, size_t n, void* self) {
        auto* t = static_cast<Transfer*>(self);
        size_t len = size * n;
        if (t->ctx.cancelled()) {
            t->cancelled = true;
            return 0;
        }
        if (len > t->options.maxResponseBytes - std::min(t->received, t->options.maxResponseBytes)) {
            t->tooLarge = true;
            return 0;
        }
        if (t->loopData) {
            HttpClient::DataAction action;
            try {
                action = (*t->loopData)(std::string_view(data, len));
            } catch (...) {
                t->callbackError = std::current_exception();
                return 0;
            }
            if (action == HttpClient::DataAction::Pause) return CURL_WRITEFUNC_PAUSE;  // handed over again later
            if (action == HttpClient::DataAction::Stop) {
                t->stopped = true;
                return 0;
            }
            t->received += len;
            return len;
        }
        t->received += len;
        if (!t->onData) {
            t->response.body.append(data, len);
            return len;
        }
        try {
            if (!(*t->onData)(std::string_view(data, len))) {
                t->stopped = true;
                return 0;
            }
        } catch (...) {
            t->callbackError = std::current_exception();
            return 0;
        }
        return len;
    }

    // curl's own socket(), made here to learn why it failed: curl reports a
    // connect failure whatever the cause.
    static curl_socket_t onOpenSocket(void* self, curlsocktype, curl_sockaddr* addr) {
        curl_socket_t s = ::socket(addr->family, addr->socktype, addr->protocol);
        if (s == CURL_SOCKET_BAD) {
            const int err = errno;
            // A shortage only: an address family the host lacks (no IPv6)
            // fails here too, while another address reaches the upstream.
            if (err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS)
                static_cast<Transfer*>(self)->socketError = err;
            noteDescriptorShortage(err);
        }
        return s;
    }

    static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* t = static_cast<Transfer*>(self);
        if (t->ctx.cancelled()) {
            t->cancelled = true;
            return 1;
        }
        return 0;
    }
};

// One exchange set up on an easy handle, for curl_easy_perform or a
// transfer loop; the handle goes back to the idle pool (or is closed, for a
// proxied call) when this ends.
struct Exchange {
    Exchange(const HttpClientOptions& options, const Context& ctx) : t(options, ctx) {}
    ~Exchange() {
        if (!h) return;
        if (proxied || !pooled) {
            curl_easy_cleanup(h);
        } else {
            curl_easy_reset(h);
            Curl::get().release(h);
        }
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    CURL* h = nullptr;
    bool proxied = false;
    bool pooled = true;
    int64_t timeoutMs = 0;
    Transfer t;
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    std::string proxyUrl;

    void prepare(const HttpRequest& request);
    // The outcome once the handle is done: the response or a TransportError.
    HttpResponse finish(CURLcode rc);
};

void Exchange::prepare(const HttpRequest& request) {
    const HttpClientOptions& options = t.options;
    const Context& ctx = t.ctx;
    if (ctx.cancelled()) throw TransportError("上游请求已取消", true);
    int64_t timeoutMs = options.timeoutMs > 0 ? options.timeoutMs : kDefaultTimeoutMs;
    if (auto deadline = ctx.deadline()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now()).count();
        if (left <= 0) throw TransportError("上游请求超时", false, true);
        timeoutMs = std::min<int64_t>(timeoutMs, left);
    }

    Curl& curl = Curl::get();
    proxied = options.proxy.has_value();
    h = proxied || !pooled ? curl_easy_init() : curl.acquire();
    if (!h) throw TransportError("上游请求失败: 无法创建 HTTP 客户端", false, false, true);
    this->timeoutMs = timeoutMs;
    t.decompress = request.decompress;
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeoutMs));
    curl_easy_setopt(h, CURLOPT_SHARE, curl.share());
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::onHeaderLine);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Transfer::onOpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
    if (request.decompress) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");

    // Method and body.
    const std::string& m = request.method;
    if (m == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (m == "GET" && request.body.empty()) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        if (!request.body.empty() || m == "POST" || m == "PUT" || m == "PATCH") {
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        }
        if (m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
    }

    auto add = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next) throw TransportError("上游请求失败: 内存不足", false, false, true);
        headers.release();
        headers.reset(next);
    };
    bool hasContentType = false;
    for (const auto& hd : request.headers) {
        if (hd.name.empty() || hd.name.find_first_of("\r\n:") != std::string::npos ||
            hd.value.find_first_of("\r\n") != std::string::npos)
            throw TransportError("上游请求失败: 无效的请求头 " + hd.name);
        if (request.decompress && iequals(hd.name, "Accept-Encoding")) continue;
        if (iequals(hd.name, "Content-Type")) hasContentType = true;
        add(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
    }
    for (const auto& hd : options.headers)
        if (!findHeader(request.headers, hd.name) && hd.value.find_first_of("\r\n") == std::string::npos)
            add(hd.name + ": " + hd.value);
    add("Expect:");  // no 100-continue round trip for large bodies
    if (!hasContentType && !request.body.empty()) add("Content-Type:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    if (proxied) {
        const ProxyConfig& p = *options.proxy;
        proxyUrl = proxyURL(p);
        if (p.scheme == "socks5") proxyUrl.replace(0, 6, "socks5h");  // names resolved by the proxy
        curl_easy_setopt(h, CURLOPT_PROXY, proxyUrl.c_str());
        curl_easy_setopt(h, CURLOPT_NOPROXY, "");
        if (!p.username.empty()) {
            curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, p.username.c_str());
            curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, p.password.c_str());
        }
        if (options.proxyTunnel) curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    }

}

HttpResponse Exchange::finish(CURLcode rc) {
    const Context& ctx = t.ctx;
    if (t.callbackError) std::rethrow_exception(t.callbackError);
    if (t.stopped) return std::move(t.response);
    if (t.tooLarge) throw TransportError(kResponseTooLarge);
    if (t.cancelled || (rc != CURLE_OK && ctx.cancelled())) throw TransportError("上游请求已取消", true);
    if (rc == CURLE_OPERATION_TIMEDOUT) throw TransportError("上游请求超时（" + std::to_string(timeoutMs) + " 毫秒）", false, true);
    if (rc != CURLE_OK) {
        std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        const bool local = rc == CURLE_OUT_OF_MEMORY || (rc == CURLE_COULDNT_CONNECT && t.socketError != 0);
        throw TransportError("上游请求失败: " + detail, false, false, local);
    }
    if (!t.headDone) throw TransportError("上游请求失败: 未收到响应");
    return std::move(t.response);
}

HttpResponse perform(const HttpClientOptions& options, const HttpRequest& request, const Context& ctx,
                     const HttpClient::OnResponse* onResponse, const HttpClient::OnData* onData) {
    Exchange ex(options, ctx);
    ex.t.onResponse = onResponse;
    ex.t.onData = onData;
    ex.prepare(request);
    return ex.finish(curl_easy_perform(ex.h));
}

// Streamed calls of the process run on a few of these: one thread, one curl
// multi handle driven by epoll through curl's socket interface, so each
// event touches only the transfers it concerns. Other threads hand work in
// through a queue and an eventfd.
class TransferLoop;

struct LoopCall final : HttpClient::StreamCall, std::enable_shared_from_this<LoopCall> {
    LoopCall(const HttpClientOptions& o, HttpRequest r, const Context& c, HttpClient::StreamHandlers hs)
        : options(o), request(std::move(r)), handlers(std::move(hs)), ex(options, c) {}
    void cancel() override;
    void resume() override;

    HttpClientOptions options;  // owned: the client may go before the call
    HttpRequest request;        // the body is sent from here
    HttpClient::StreamHandlers handlers;
    Exchange ex;
    TransferLoop* loop = nullptr;
    bool active = false;  // on the loop thread only
};

class TransferLoop {
public:
    // The loop with the fewest calls, the first of equals: calls one at a
    // time all go to the first loop, whose thread is still warm, instead of
    // waking each sleeping loop in turn; under load they spread.
    static TransferLoop& pick() {
        const auto& loops = all();
        TransferLoop* best = loops.front();
        int least = best->calls();
        for (size_t i = 1; i < loops.size() && least > 0; ++i) {
            int n = loops[i]->calls();
            if (n < least) {
                best = loops[i];
                least = n;
            }
        }
        return *best;
    }
    int calls() const { return inFlight_.load(std::memory_order_relaxed); }

    static const std::vector<TransferLoop*>& all() {
        static std::vector<TransferLoop*>* loops = [] {
            auto* v = new std::vector<TransferLoop*>();  // never destroyed: calls may run at exit
            // A few, so that a busy machine's scheduler still gives the
            // upstream reads their share beside thousands of writer threads.
            unsigned n = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 8u);
            for (unsigned i = 0; i < n; ++i) v->push_back(new TransferLoop());
            // Captures the list, not all(): the timer may run the release
            // while another thread is still in this initialiser.
            new std::shared_ptr<void>(core::onHousekeeping([v] { closeIdleOf(*v, kIdleClose); }));
            return v;
        }();
        return *loops;
    }

    // Has every loop of `loops` close its kept connections if it has had no
    // call for `idleFor`, each on its own thread; returns once all have
    // looked, with the number that closed theirs.
    static size_t closeIdleOf(const std::vector<TransferLoop*>& loops, std::chrono::steady_clock::duration idleFor) {
        std::vector<std::future<bool>> closed;
        for (TransferLoop* loop : loops) {
            auto done = std::make_shared<std::promise<bool>>();
            closed.push_back(done->get_future());
            loop->post([loop, idleFor, done] {
                bool closed = loop->closeKeptIfIdle(idleFor);
                done->set_value(closed);
            });
        }
        size_t n = 0;
        for (auto& f : closed) n += f.get() ? 1 : 0;
        return n;
    }

    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mu_);
            jobs_.push_back(std::move(job));
        }
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    }

    void add(const std::shared_ptr<LoopCall>& call) {
        call->loop = this;
        inFlight_.fetch_add(1, std::memory_order_relaxed);
        post([this, call] {
            CURL* h = call->ex.h;
            curl_easy_setopt(h, CURLOPT_PRIVATE, call.get());
            if (call->ex.t.ctx.cancelled()) return done(call, CURLE_ABORTED_BY_CALLBACK);
            CURLMcode rc = curl_multi_add_handle(multi_, h);
            if (rc != CURLM_OK) {
                auto error = std::make_exception_ptr(
                    TransportError(std::string("上游请求失败: ") + curl_multi_strerror(rc), false, false, true));
                return end(call, error);
            }
            call->active = true;
            calls_.emplace(h, call);
            kept_ = true;
        });
    }

    void cancel(const std::shared_ptr<LoopCall>& call) {
        post([this, call] {
            if (!call->active) return;
            call->ex.t.cancelled = true;
            done(call, CURLE_ABORTED_BY_CALLBACK);
        });
    }

    void resume(const std::shared_ptr<LoopCall>& call) {
        post([call] {
            // May hand the held piece to the data handler right here.
            if (call->active) curl_easy_pause(call->ex.h, CURLPAUSE_CONT);
        });
    }

private:
    TransferLoop() {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = wake_;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
        Curl::get();  // global init first
        multi_ = newMulti();
        std::thread([this] { run(); }).detach();
    }

    CURLM* newMulti() {
        CURLM* m = curl_multi_init();
        curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &TransferLoop::onSocket);
        curl_multi_setopt(m, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &TransferLoop::onTimer);
        curl_multi_setopt(m, CURLMOPT_TIMERDATA, this);
        // Idle upstream connections kept for reuse once a burst is over:
        // whole-body calls run here too, as many at once as the server has
        // clients waiting, and a connection closed here is opened again by
        // the next call.
        curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, 256L);
        return m;
    }

    // curl prunes its cache of kept connections only while it runs
    // transfers, so after a burst an idle loop would hold them (sockets and
    // buffers) for ever. With no call on the loop, a fresh multi handle
    // takes the place of the old one, whose cleanup closes them. Its
    // callbacks are cleared first: ours calls curl_multi_assign, which a
    // handle being cleaned up refuses, and the old handle's timer must not
    // outlive it (a closed socket leaves epoll by itself). Loop thread only;
    // a call posted meanwhile is added to the new handle by a later job.
    bool closeKeptIfIdle(std::chrono::steady_clock::duration idleFor) {
        if (!kept_ || !calls_.empty()) return false;
        if (std::chrono::steady_clock::now() - lastCall_ < idleFor) return false;
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, static_cast<curl_socket_callback>(nullptr));
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, static_cast<curl_multi_timer_callback>(nullptr));
        curl_multi_cleanup(multi_);
        timer_.reset();
        multi_ = newMulti();
        kept_ = false;
        return true;
    }

    static int onSocket(CURL*, curl_socket_t s, int what, void* self, void* assigned) {
        auto* loop = static_cast<TransferLoop*>(self);
        if (what == CURL_POLL_REMOVE) {
            ::epoll_ctl(loop->epoll_, EPOLL_CTL_DEL, s, nullptr);
            curl_multi_assign(loop->multi_, s, nullptr);
            return 0;
        }
        epoll_event ev{};
        ev.data.fd = s;
        if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) ev.events |= EPOLLIN;
        if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) ev.events |= EPOLLOUT;
        if (assigned) {
            ::epoll_ctl(loop->epoll_, EPOLL_CTL_MOD, s, &ev);
        } else {
            ::epoll_ctl(loop->epoll_, EPOLL_CTL_ADD, s, &ev);
            curl_multi_assign(loop->multi_, s, loop);  // any non-null marks it registered
        }
        return 0;
    }

    static int onTimer(CURLM*, long timeoutMs, void* self) {
        auto* loop = static_cast<TransferLoop*>(self);
        if (timeoutMs < 0) loop->timer_.reset();
        else loop->timer_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        return 0;
    }

    void run() {
        toolkit::nameThisThread("dv-transfer");
        std::vector<epoll_event> events(512);
        std::vector<std::function<void()>> jobs;
        auto lastSweep = std::chrono::steady_clock::now();
        int running = 0;
        for (;;) {
            // Woken at least every 100 ms: a call's context may be cancelled
            // by its owner without telling the loop.
            int waitMs = 100;
            if (timer_) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*timer_ - std::chrono::steady_clock::now());
                waitMs = left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count() + 1, 100));
            }
            int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), waitMs);
            for (int i = 0; i < n; ++i) {
                const epoll_event& ev = events[static_cast<size_t>(i)];
                if (ev.data.fd == wake_) {
                    uint64_t count;
                    [[maybe_unused]] auto r = ::read(wake_, &count, sizeof count);
                    continue;
                }
                int flags = 0;
                if (ev.events & EPOLLIN) flags |= CURL_CSELECT_IN;
                if (ev.events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
                if (ev.events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
                curl_multi_socket_action(multi_, ev.data.fd, flags, &running);
            }
            {
                std::lock_guard lock(mu_);
                jobs.swap(jobs_);
            }
            for (auto& job : jobs) job();
            jobs.clear();
            // After the jobs: a transfer just added is due at once and starts
            // connecting in this turn rather than the next.
            if (timer_ && std::chrono::steady_clock::now() >= *timer_) {
                timer_.reset();
                curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
            }
            collect();
            auto now = std::chrono::steady_clock::now();
            if (now - lastSweep >= std::chrono::milliseconds(100)) {
                lastSweep = now;
                sweepCancelled();
            }
        }
    }

    void collect() {
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
            if (m->msg != CURLMSG_DONE) continue;
            auto it = calls_.find(m->easy_handle);
            if (it == calls_.end()) continue;
            auto call = it->second;
            done(call, m->data.result);
        }
    }

    void sweepCancelled() {
        std::vector<std::shared_ptr<LoopCall>> gone;
        for (auto& [h, call] : calls_)
            if (call->ex.t.ctx.cancelled()) gone.push_back(call);
        for (auto& call : gone) {
            call->ex.t.cancelled = true;
            done(call, CURLE_ABORTED_BY_CALLBACK);
        }
    }

    // Takes the handle off the loop and reports the outcome as a blocking
    // call would.
    void done(const std::shared_ptr<LoopCall>& call, CURLcode rc) {
        if (call->active) {
            curl_multi_remove_handle(multi_, call->ex.h);
            calls_.erase(call->ex.h);
            call->active = false;
            lastCall_ = std::chrono::steady_clock::now();
        }
        std::exception_ptr error;
        HttpResponse head;
        try {
            head = call->ex.finish(rc);
        } catch (...) {
            error = std::current_exception();
        }
        end(call, error, std::move(head));
    }

    void end(const std::shared_ptr<LoopCall>& call, std::exception_ptr error, HttpResponse head = {}) {
        inFlight_.fetch_sub(1, std::memory_order_relaxed);
        auto handlers = std::move(call->handlers);  // drops what they hold once reported
        call->handlers = {};
        if (handlers.onDone) {
            try {
                handlers.onDone(std::move(head), error);
            } catch (...) {
            }
        }
    }

    int epoll_ = -1;
    int wake_ = -1;
    CURLM* multi_ = nullptr;
    std::optional<std::chrono::steady_clock::time_point> timer_;
    std::unordered_map<CURL*, std::shared_ptr<LoopCall>> calls_;
    // Loop thread only: when a call last ended, and whether the
    // multi handle has had a transfer (and may keep connections) since it
    // was made.
    std::chrono::steady_clock::time_point lastCall_;
    bool kept_ = false;
    std::atomic<int> inFlight_{0};  // calls added and not yet ended
    std::mutex mu_;
    std::vector<std::function<void()>> jobs_;
};

void LoopCall::cancel() { loop->cancel(shared_from_this()); }
void LoopCall::resume() { loop->resume(shared_from_this()); }

}  // namespace

size_t closeIdleLoopConnections(std::chrono::steady_clock::duration idleFor) {
    return TransferLoop::closeIdleOf(TransferLoop::all(), idleFor);
}

const std::string* findHeader(const Headers& headers, std::string_view name) {
    for (const auto& h : headers)
        if (iequals(h.name, name)) return &h.value;
    return nullptr;
}

std::string proxyURL(const ProxyConfig& proxy) {
    std::string host = proxy.host;
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    return proxy.scheme + "://" + host + ":" + std::to_string(proxy.port);
}

UpstreamError::UpstreamError(int status, std::string body)
    : dv::Error([&] {
          // Keep the text readable: the whole body stays in body().
          std::string shown(trim(body));
          if (shown.size() > 4096) shown = std::string(toolkit::utf8PrefixBytes(shown, 4096)) + "...";
          return "上游返回 HTTP " + std::to_string(status) + (shown.empty() ? "" : ": " + shown);
      }(), status),
      body_(std::move(body)) {}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
    if (options_.timeoutMs <= 0) options_.timeoutMs = kDefaultTimeoutMs;
}

HttpResponse HttpClient::send(const HttpRequest& request, const Context& ctx) const {
    return perform(options_, request, ctx, nullptr, nullptr);
}

HttpResponse HttpClient::stream(const HttpRequest& request, const Context& ctx, const OnResponse& onResponse,
                                const OnData& onData) const {
    return perform(options_, request, ctx, &onResponse, &onData);
}

std::shared_ptr<HttpClient::StreamCall> HttpClient::startStream(const HttpRequest& request, const Context& ctx,
                                                                StreamHandlers handlers) const {
    auto call = std::make_shared<LoopCall>(options_, request, ctx, std::move(handlers));
    call->ex.pooled = false;  // connections live in the loop's multi handle, not in easy handles
    call->ex.t.onResponse = &call->handlers.onResponse;
    call->ex.t.loopData = &call->handlers.onData;
    call->ex.prepare(call->request);
    // Streams carry small events: a smaller receive buffer than curl's 16 KiB.
    curl_easy_setopt(call->ex.h, CURLOPT_BUFFERSIZE, 8192L);
    curl_easy_setopt(call->ex.h, CURLOPT_UPLOAD_BUFFERSIZE, 16384L);  // the smallest curl takes
    TransferLoop::pick().add(call);
    return call;
}

void HttpClient::startSend(HttpRequest request, const Context& ctx, OnSent onDone) const {
    StreamHandlers handlers;
    handlers.onDone = std::move(onDone);
    auto call = std::make_shared<LoopCall>(options_, std::move(request), ctx, std::move(handlers));
    call->ex.pooled = false;  // connections live in the loop's multi handle
    // Neither handler set: the body is collected up to the cap, as send does.
    call->ex.prepare(call->request);
    TransferLoop::pick().add(call);
}

}  // namespace dv::llm
