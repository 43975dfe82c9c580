#include "llm/http_client.h"

#include "core/housekeeping.h"
#include "core/http/worker_pool.h"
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

// A kept connection idle this long (whole seconds, so anything under 4 s) is
// reused; an older one is closed and the call connects again. Servers close
// idle connections after 5 s (Node, uvicorn, Apache), 60 s (cloud load
// balancers) or 75 s (nginx); a request sent on one they are closing is
// lost, and the call fails (a request is never sent twice). Below the
// shortest of these the race is rare, and a busy relay, whose connections
// are never idle that long, keeps reusing them.
constexpr long kMaxIdleReuseSeconds = 3;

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

// The proxy environment as libcurl reads it for a call without a proxy of
// its own, read once: libcurl would read it again (five getenv calls) on
// every transfer. For http the lower-case http_proxy only (the upper-case one
// can be set by a CGI request's Proxy header); for https https_proxy, then
// HTTPS_PROXY; then all_proxy and ALL_PROXY. A variable that is set but
// empty stops the search and means no proxy, as in libcurl.
struct ProxyEnvironment {
    std::string http;
    std::string https;
    std::string noProxy;

    static ProxyEnvironment read() {
        auto first = [](std::initializer_list<const char*> names) {
            for (const char* name : names)
                if (const char* v = std::getenv(name)) return std::string(v);
            return std::string();
        };
        ProxyEnvironment env;
        env.http = first({"http_proxy", "all_proxy", "ALL_PROXY"});
        env.https = first({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
        env.noProxy = first({"no_proxy", "NO_PROXY"});
        return env;
    }

    // The proxy for `url`, or null when its scheme is neither http nor https
    // (libcurl then reads the environment itself, as before).
    const std::string* forURL(std::string_view url) const {
        auto sep = url.find("://");
        if (sep == std::string_view::npos) return nullptr;
        std::string_view scheme = url.substr(0, sep);
        if (iequals(scheme, "http")) return &http;
        if (iequals(scheme, "https")) return &https;
        return nullptr;
    }
};

// Process-wide curl state: DNS and TLS sessions are shared through one share
// handle. Easy handles are kept in two idle pools and reused with the options
// that never change set once: the blocking pool's handles hold their own
// kept-alive connections, so direct blocking calls reuse them; the transfer
// loops' handles hold none (their connections live in the loops' multi
// handles), only their buffers.
class Curl {
public:
    static Curl& get() {
        static Curl* instance = new Curl();  // outlives every static user
        return *instance;
    }

    enum class Pool { Blocking, Loop };

    // A handle with the fixed options set; `reused` tells one that has
    // served a call before, whose per-call options must all be set anew.
    CURL* acquire(Pool pool, bool& reused) {
        {
            std::lock_guard lock(poolMutex_);
            auto& idle = idle_[static_cast<int>(pool)];
            if (!idle.empty()) {
                CURL* h = idle.back().handle;
                idle.pop_back();
                reused = true;
                return h;
            }
        }
        reused = false;
        CURL* h = curl_easy_init();
        if (h) setFixed(h);
        return h;
    }

    void release(Pool pool, CURL* h) {
        {
            std::lock_guard lock(poolMutex_);
            auto& idle = idle_[static_cast<int>(pool)];
            if (idle.size() < kMaxIdle) {
                idle.push_back({h, std::chrono::steady_clock::now()});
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
            for (auto& idle : idle_) {
                auto end = std::find_if(idle.begin(), idle.end(), [&](const Idle& i) { return i.since > cutoff; });
                for (auto it = idle.begin(); it != end; ++it) stale.push_back(it->handle);
                idle.erase(idle.begin(), end);
            }
        }
        for (CURL* h : stale) curl_easy_cleanup(h);
    }

    CURLSH* share() const { return share_; }
    const ProxyEnvironment& proxyEnvironment() const { return proxyEnv_; }

    // The options every call of a handle shares.
    void setFixed(CURL* h) const;

private:
    // Above the number of blocking calls a busy server has in flight (one
    // per worker): a handle closed here takes its kept-alive connection
    // with it, and the next call pays for a new handle and a new connection.
    // The loops' pool refills to about their calls in flight.
    static constexpr size_t kMaxIdle = 1024;

    Curl() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        proxyEnv_ = ProxyEnvironment::read();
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
    ProxyEnvironment proxyEnv_;
    struct Idle {
        CURL* handle;
        std::chrono::steady_clock::time_point since;
    };
    std::mutex poolMutex_;
    std::vector<Idle> idle_[2];  // by Pool, oldest first
    std::shared_ptr<void> closeIdleHook_;
};

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What a transfer loop knows of the sockets in its epoll. A connection
// that libcurl keeps for reuse stays registered when its transfer ends
// (CURL_POLL_REMOVE), marked unwanted, so that the next transfer on it costs
// no epoll_ctl; the first event it has while unwanted (the upstream closed
// it) takes it out, so a level-triggered event never repeats. Only sockets
// made through the open callback are kept so: their close comes through the
// close callback, which forgets them, so a socket that reuses a closed
// number is never taken for the old registration. Others (a resolver's) are
// taken out on CURL_POLL_REMOVE as before. Loop thread only.
class LoopSockets {
public:
    explicit LoopSockets(int epoll) : epoll_(epoll) {}

    // libcurl wants these events (EPOLLIN/EPOLLOUT) for `fd`.
    void watch(int fd, uint32_t events) {
        Entry& e = at(fd);
        e.wanted = true;
        if (e.registered && e.events == events) return;
        epoll_event ev{};
        ev.events = events;
        ev.data.fd = fd;
        int op = e.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
        if (::epoll_ctl(epoll_, op, fd, &ev) != 0) {
            // A registration that went with a close nobody told of, or one
            // left from before: make it match what is there.
            if (errno == ENOENT) ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
            else if (errno == EEXIST) ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
        }
        e.registered = true;
        e.events = events;
    }

    // libcurl no longer watches `fd`.
    void unwatch(int fd) {
        Entry& e = at(fd);
        e.wanted = false;
        if (!e.registered || e.kept) return;
        drop(fd, e);
    }

    // Whether an event for `fd` is for libcurl; one for an unwanted socket
    // takes it out of the epoll.
    bool wanted(int fd) {
        if (fd < 0 || static_cast<size_t>(fd) >= entries_.size()) return true;
        Entry& e = entries_[static_cast<size_t>(fd)];
        if (!e.registered || e.wanted) return true;
        drop(fd, e);
        return false;
    }

    void opened(int fd) { at(fd) = Entry{.kept = true}; }

    // Before libcurl's socket is closed: out of the epoll first, since a
    // copy of the descriptor in a child process would keep it registered.
    void closing(int fd) {
        Entry& e = at(fd);
        if (e.registered) drop(fd, e);
        e = Entry{};
    }

private:
    struct Entry {
        bool kept = false;  // made by the open callback, closed by the close callback
        bool registered = false;
        bool wanted = false;
        uint32_t events = 0;
    };

    Entry& at(int fd) {
        auto i = static_cast<size_t>(fd);
        if (i >= entries_.size()) entries_.resize(std::max<size_t>(i + 1, entries_.size() * 2));
        return entries_[i];
    }

    void drop(int fd, Entry& e) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        e.registered = false;
        e.events = 0;
    }

    int epoll_;
    std::vector<Entry> entries_;  // by descriptor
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
    int sends = 0;        // times libcurl was about to send the request
    bool resendRefused = false;
    std::string resendCause;  // what libcurl had seen of the first send's end, if anything
    const char* errors = nullptr;  // the exchange's error buffer
    LoopSockets* sockets = nullptr;  // set on a transfer loop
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
            return s;
        }
        if (auto* sockets = static_cast<Transfer*>(self)->sockets) sockets->opened(s);
        return s;
    }

    static int onCloseSocket(void* sockets, curl_socket_t s) {
        static_cast<LoopSockets*>(sockets)->closing(s);
        return ::close(s);
    }

    // When a reused connection ends without an answer, libcurl sends the
    // request again on a new one, though the upstream may have acted on it
    // (a chat call it started is paid for twice). It asks here before every
    // send: a second one is refused, and the call fails.
    static int onPrerequest(void* self, char*, char*, int, int) {
        auto* t = static_cast<Transfer*>(self);
        if (t->sends++ == 0) return CURL_PREREQFUNC_OK;
        t->resendRefused = true;
        if (t->errors) t->resendCause = t->errors;
        return CURL_PREREQFUNC_ABORT;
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

void Curl::setFixed(CURL* h) const {
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SHARE, share_);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::onHeaderLine);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Transfer::onOpenSocket);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &Transfer::onPrerequest);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kMaxIdleReuseSeconds);
}

// One exchange set up on an easy handle, for curl_easy_perform or a
// transfer loop; the handle goes back to its idle pool (or is closed, for a
// handle of its own) when this ends.
struct Exchange {
    // Where the handle comes from: a pool, or made for this call alone (a
    // proxied call, whose connection is never kept, or a stream, whose
    // buffer sizes differ).
    enum class Source { Blocking, Loop, Own };

    Exchange(const HttpClientOptions& options, const Context& ctx) : t(options, ctx) {}
    ~Exchange() {
        if (!h) return;
        if (source == Source::Own) {
            curl_easy_cleanup(h);
            return;
        }
        if (failed) {
            // libcurl (7.88) counts a handle's resends over its whole life and
            // gives up after five: the handle would fail the next call that
            // meets a dead kept connection with a text of its own. Reset, it
            // keeps its connections and forgets the count.
            curl_easy_reset(h);
            Curl::get().setFixed(h);
        } else {
            // Nothing of this call may be reachable from an idle handle.
            curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
            if (parsedUrl) curl_easy_setopt(h, CURLOPT_CURLU, nullptr);
        }
        Curl::get().release(source == Source::Loop ? Curl::Pool::Loop : Curl::Pool::Blocking, h);
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    CURL* h = nullptr;
    Source source = Source::Blocking;
    bool failed = false;  // libcurl ended the transfer with an error
    int64_t timeoutMs = 0;
    Transfer t;
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    std::string proxyUrl;
    std::shared_ptr<CURLU> parsedUrl;  // in place of the URL's text, on a loop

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
    const bool proxied = options.proxy.has_value();
    if (proxied) source = Source::Own;
    bool reused = false;
    if (source == Source::Own) {
        h = curl_easy_init();
        if (h) curl.setFixed(h);
    } else {
        h = curl.acquire(source == Source::Loop ? Curl::Pool::Loop : Curl::Pool::Blocking, reused);
    }
    if (!h) throw TransportError("上游请求失败: 无法创建 HTTP 客户端", false, false, true);
    this->timeoutMs = timeoutMs;
    t.decompress = request.decompress;
    // Every option a call may set is set on each call: a reused handle
    // still holds the last call's.
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeoutMs));
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
    t.errors = errbuf;
    if (request.decompress) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    else if (reused) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);

    // Method and body, from a new handle's GET.
    if (reused) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    const std::string& m = request.method;
    if (m == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (m == "GET" && request.body.empty()) {
        if (!reused) curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        if (!request.body.empty() || m == "POST" || m == "PUT" || m == "PATCH") {
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        }
        if (m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
    }

    auto add = [&](const char* line) {
        curl_slist* next = curl_slist_append(headers.get(), line);
        if (!next) throw TransportError("上游请求失败: 内存不足", false, false, true);
        headers.release();
        headers.reset(next);
    };
    // One pass over the bytes (find_first_of calls memchr for each).
    auto breaksLine = [](std::string_view s, bool orColon) {
        return std::any_of(s.begin(), s.end(), [&](char c) { return c == '\r' || c == '\n' || (orColon && c == ':'); });
    };
    std::string line;  // one buffer for every line: the list copies each
    // "Name;" sends a caller's empty header; "Name: " with nothing after it
    // (the client's own) sends none.
    auto addHeader = [&](const Header& hd, bool emptyIsSent) {
        line.assign(hd.name).append(hd.value.empty() && emptyIsSent ? ";" : ": ").append(hd.value);
        add(line.c_str());
    };
    bool hasContentType = false;
    for (const auto& hd : request.headers) {
        if (hd.name.empty() || breaksLine(hd.name, true) || breaksLine(hd.value, false))
            throw TransportError("上游请求失败: 无效的请求头 " + hd.name);
        if (request.decompress && iequals(hd.name, "Accept-Encoding")) continue;
        if (iequals(hd.name, "Content-Type")) hasContentType = true;
        addHeader(hd, true);
    }
    for (const auto& hd : options.headers)
        if (!findHeader(request.headers, hd.name) && !breaksLine(hd.value, false)) addHeader(hd, false);
    add("Expect:");  // no 100-continue round trip for large bodies
    if (!hasContentType && !request.body.empty()) add("Content-Type:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    if (!proxied) {
        // The environment's proxy, read once, where libcurl would read it on
        // every transfer.
        const ProxyEnvironment& env = curl.proxyEnvironment();
        if (const std::string* proxy = env.forURL(request.url)) {
            curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str());
            curl_easy_setopt(h, CURLOPT_NOPROXY, env.noProxy.c_str());
        } else if (reused) {
            curl_easy_setopt(h, CURLOPT_PROXY, nullptr);
            curl_easy_setopt(h, CURLOPT_NOPROXY, nullptr);
        }
        return;
    }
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

HttpResponse Exchange::finish(CURLcode rc) {
    const Context& ctx = t.ctx;
    failed = rc != CURLE_OK;
    if (t.callbackError) std::rethrow_exception(t.callbackError);
    if (t.stopped) return std::move(t.response);
    if (t.tooLarge) throw TransportError(kResponseTooLarge);
    if (t.cancelled || (rc != CURLE_OK && ctx.cancelled())) throw TransportError("上游请求已取消", true);
    if (rc == CURLE_OPERATION_TIMEDOUT) throw TransportError("上游请求超时（" + std::to_string(timeoutMs) + " 毫秒）", false, true);
    // libcurl's word for a connection closed without a byte of answer,
    // unless it had one of its own for the first send's end (a reset).
    if (t.resendRefused)
        throw TransportError("上游请求失败: " + (t.resendCause.empty() ? std::string("Empty reply from server") : t.resendCause));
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
    LoopCall(std::shared_ptr<const HttpClientOptions> o, HttpRequest r, const Context& c, HttpClient::StreamHandlers hs)
        : options(std::move(o)), request(std::move(r)), handlers(std::move(hs)), ex(*options, c) {}
    void cancel() override;
    void resume() override;

    std::shared_ptr<const HttpClientOptions> options;  // shared: the client may go before the call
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
        wake();
    }

    // Queued apart from the jobs, so that a call costs no function object;
    // started before the jobs of the same turn, which may be about it.
    void add(const std::shared_ptr<LoopCall>& call) {
        call->loop = this;
        inFlight_.fetch_add(1, std::memory_order_relaxed);
        {
            std::lock_guard lock(mu_);
            adds_.push_back(call);
        }
        wake();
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
    void wake() {
        // A loop that is awake looks at its queues before it waits again;
        // one that is asleep needs a single write however many threads
        // hand it work meanwhile.
        if (!sleeping_.load() || woken_.exchange(true)) return;
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    }

    void start(const std::shared_ptr<LoopCall>& call) {
        CURL* h = call->ex.h;
        curl_easy_setopt(h, CURLOPT_PRIVATE, call.get());
        // A connection keeps the close callback of the handle that made it,
        // and may outlive it: the data is the loop's.
        call->ex.t.sockets = &sockets_;
        curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &Transfer::onCloseSocket);
        curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &sockets_);
        if ((call->ex.parsedUrl = parsed(call->request.url))) curl_easy_setopt(h, CURLOPT_CURLU, call->ex.parsedUrl.get());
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
    }

    TransferLoop() {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // Edge-triggered: each write is one event, and the count is never
        // read back (it would take 2^64 writes to fill).
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLET;
        ev.data.fd = wake_;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
        sockets_ = LoopSockets(epoll_);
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
    // takes the place of the old one, whose cleanup closes them (each
    // socket leaves the epoll through the close callback). Its timer and
    // socket callbacks are cleared first: the old handle's timer must not
    // outlive it. Loop thread only; a call queued in the same turn starts
    // before this runs and keeps the old handle.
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

    // The call's URL parsed once for all the calls of this loop to it (a
    // channel's calls share one), so that libcurl copies it rather than
    // parsing its text for every transfer; with libcurl's own flags for a
    // URL's text. A URL it would refuse is left to it, for its own error.
    // Loop thread only: libcurl reads it on this thread alone.
    std::shared_ptr<CURLU> parsed(const std::string& url) {
        if (auto it = urls_.find(url); it != urls_.end()) return it->second;
        std::shared_ptr<CURLU> u(curl_url(), &curl_url_cleanup);
        if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
            return nullptr;
        if (urls_.size() >= kMaxURLs) urls_.clear();  // calls under way keep theirs
        urls_.emplace(url, u);
        return u;
    }

    static int onSocket(CURL*, curl_socket_t s, int what, void* self, void*) {
        auto* loop = static_cast<TransferLoop*>(self);
        if (what == CURL_POLL_REMOVE) {
            loop->sockets_.unwatch(s);
            return 0;
        }
        uint32_t events = 0;
        if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) events |= EPOLLIN;
        if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) events |= EPOLLOUT;
        loop->sockets_.watch(s, events);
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
        std::vector<std::shared_ptr<LoopCall>> adds;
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
            // Asleep from here: a job posted after this look wakes the loop
            // through the eventfd (post reads the flag after its push).
            sleeping_.store(true);
            {
                std::lock_guard lock(mu_);
                if (!jobs_.empty() || !adds_.empty()) waitMs = 0;
            }
            int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), waitMs);
            sleeping_.store(false);
            // Before the queues are taken: work handed in from here on either
            // finds the loop awake or writes again.
            woken_.store(false);
            for (int i = 0; i < n; ++i) {
                const epoll_event& ev = events[static_cast<size_t>(i)];
                if (ev.data.fd == wake_) continue;
                if (!sockets_.wanted(ev.data.fd)) continue;
                int flags = 0;
                if (ev.events & EPOLLIN) flags |= CURL_CSELECT_IN;
                if (ev.events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
                if (ev.events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
                curl_multi_socket_action(multi_, ev.data.fd, flags, &running);
            }
            {
                std::lock_guard lock(mu_);
                adds.swap(adds_);
                jobs.swap(jobs_);
            }
            for (auto& call : adds) start(call);
            adds.clear();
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
    LoopSockets sockets_{-1};
    CURLM* multi_ = nullptr;
    std::optional<std::chrono::steady_clock::time_point> timer_;
    std::unordered_map<CURL*, std::shared_ptr<LoopCall>> calls_;
    static constexpr size_t kMaxURLs = 256;
    std::unordered_map<std::string, std::shared_ptr<CURLU>> urls_;
    // Loop thread only: when a call last ended, and whether the
    // multi handle has had a transfer (and may keep connections) since it
    // was made.
    std::chrono::steady_clock::time_point lastCall_;
    bool kept_ = false;
    std::atomic<int> inFlight_{0};  // calls added and not yet ended
    std::atomic<bool> sleeping_{true};  // in (or about to enter) epoll_wait
    std::atomic<bool> woken_{false};    // the eventfd was written for this sleep
    std::mutex mu_;
    std::vector<std::function<void()>> jobs_;
    std::vector<std::shared_ptr<LoopCall>> adds_;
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

HttpClient::HttpClient(HttpClientOptions options) {
    if (options.timeoutMs <= 0) options.timeoutMs = kDefaultTimeoutMs;
    options_ = std::make_shared<const HttpClientOptions>(std::move(options));
}

HttpResponse HttpClient::send(const HttpRequest& request, const Context& ctx) const {
    // The upstream's answer may take minutes: a worker that waits for it
    // leaves its place, and the bound on blocked workers, to the queue.
    http::WorkerPool::jobWaits();
    return perform(*options_, request, ctx, nullptr, nullptr);
}

HttpResponse HttpClient::stream(const HttpRequest& request, const Context& ctx, const OnResponse& onResponse,
                                const OnData& onData) const {
    http::WorkerPool::jobWaits();
    return perform(*options_, request, ctx, &onResponse, &onData);
}

std::shared_ptr<HttpClient::StreamCall> HttpClient::startStream(const HttpRequest& request, const Context& ctx,
                                                                StreamHandlers handlers) const {
    auto call = std::make_shared<LoopCall>(options_, request, ctx, std::move(handlers));
    call->ex.source = Exchange::Source::Own;  // a stream's buffers are smaller than a pooled handle's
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
    call->ex.source = Exchange::Source::Loop;  // connections live in the loop's multi handle
    // Neither handler set: the body is collected up to the cap, as send does.
    call->ex.prepare(call->request);
    TransferLoop::pick().add(call);
}

}  // namespace dv::llm
