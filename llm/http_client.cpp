#include "llm/http_client.h"

#include "toolkit/strings.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

namespace dv::llm {

namespace {

using toolkit::iequals;

std::string_view trim(std::string_view s) { return toolkit::trimAsciiSpace(s); }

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
                CURL* h = idle_.back();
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
                idle_.push_back(h);
                return;
            }
        }
        curl_easy_cleanup(h);
    }

    CURLSH* share() const { return share_; }

private:
    static constexpr size_t kMaxIdle = 64;

    Curl() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        share_ = curl_share_init();
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Curl::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Curl::unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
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
    std::mutex poolMutex_;
    std::vector<CURL*> idle_;
};

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Transfer {
    Transfer(const HttpClientOptions& o, const Context& c) : options(o), ctx(c) {}
    const HttpClientOptions& options;
    const Context& ctx;
    const HttpClient::OnResponse* onResponse = nullptr;
    const HttpClient::OnData* onData = nullptr;  // null: collect the body
    bool decompress = true;

    HttpResponse response;
    bool headDone = false;
    size_t received = 0;
    bool tooLarge = false;
    bool stopped = false;
    bool cancelled = false;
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
            try {
                if (std::stoull(std::string(trim(*len))) > options.maxResponseBytes) {
                    tooLarge = true;
                    return false;
                }
            } catch (const std::exception&) {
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
            t->response.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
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

    static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* t = static_cast<Transfer*>(self);
        if (t->ctx.cancelled()) {
            t->cancelled = true;
            return 1;
        }
        return 0;
    }
};

HttpResponse perform(const HttpClientOptions& options, const HttpRequest& request, const Context& ctx,
                     const HttpClient::OnResponse* onResponse, const HttpClient::OnData* onData) {
    if (ctx.cancelled()) throw TransportError("上游请求已取消", true);
    int64_t timeoutMs = options.timeoutMs > 0 ? options.timeoutMs : kDefaultTimeoutMs;
    if (auto deadline = ctx.deadline()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now()).count();
        if (left <= 0) throw TransportError("上游请求超时", false, true);
        timeoutMs = std::min<int64_t>(timeoutMs, left);
    }

    Curl& curl = Curl::get();
    const bool proxied = options.proxy.has_value();
    CURL* h = proxied ? curl_easy_init() : curl.acquire();
    if (!h) throw TransportError("上游请求失败: 无法创建 HTTP 客户端");
    struct Release {
        CURL* h;
        bool proxied;
        Curl& curl;
        ~Release() {
            if (proxied) {
                curl_easy_cleanup(h);
            } else {
                curl_easy_reset(h);
                curl.release(h);
            }
        }
    } release{h, proxied, curl};

    Transfer t(options, ctx);
    t.onResponse = onResponse;
    t.onData = onData;
    t.decompress = request.decompress;

    char errbuf[CURL_ERROR_SIZE] = {0};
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

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto add = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next) throw TransportError("上游请求失败: 内存不足");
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

    std::string proxyUrl;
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

    CURLcode rc = curl_easy_perform(h);
    if (t.callbackError) std::rethrow_exception(t.callbackError);
    if (t.stopped) return std::move(t.response);
    if (t.tooLarge) throw TransportError(kResponseTooLarge);
    if (t.cancelled || (rc != CURLE_OK && ctx.cancelled())) throw TransportError("上游请求已取消", true);
    if (rc == CURLE_OPERATION_TIMEDOUT) throw TransportError("上游请求超时（" + std::to_string(timeoutMs) + " 毫秒）", false, true);
    if (rc != CURLE_OK) {
        std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        throw TransportError("上游请求失败: " + detail);
    }
    if (!t.headDone) throw TransportError("上游请求失败: 未收到响应");
    return std::move(t.response);
}

}  // namespace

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

}  // namespace dv::llm
