/*
 * Decides whether a repository URL may be contacted, and at which addresses. validateRepositoryURL
 * judges the text alone; validateRepositoryRemote runs it first, then resolves a host name and
 * judges each address in the answer. IP literals and resolved addresses are tested against the
 * same blocked prefixes. Look-ups run on a helper thread through a replaceable resolver, whose
 * slot is shared by all callers and guarded by resolverMu. Refusals are thrown as Error with one
 * of the fixed texts below.
 */
#include "app/apps/code-review/service/url_policy.h"

#include <netdb.h>
#include <sys/socket.h>
#include <arpa/inet.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <curl/curl.h>

#include "core/error.h"
#include "toolkit/strings.h"

namespace dv::review {

namespace {

constexpr const char* kInvalidURL = "仓库地址必须是有效的 HTTPS URL";
constexpr const char* kUserInfo = "仓库地址不能内嵌用户名或密码，请使用仓库 Token";
constexpr const char* kQueryOrFragment = "仓库地址不能包含查询参数或片段";
constexpr const char* kInternalHost = "仓库地址不能指向本机或内部网络";
constexpr const char* kUnresolvable = "无法解析仓库地址";
constexpr const char* kResolvedInternal = "仓库地址解析到了本机或内部网络";

// Non-public address classes and the reserved prefixes of the policy.
constexpr const char* kBlockedPrefixes[] = {
    "0.0.0.0/32",     "127.0.0.0/8",    "10.0.0.0/8",    "172.16.0.0/12",  "192.168.0.0/16",
    "169.254.0.0/16", "224.0.0.0/4",    "100.64.0.0/10", "192.0.0.0/24",   "198.18.0.0/15",
    "240.0.0.0/4",    "::/128",         "::1/128",       "fc00::/7",       "fe80::/10",
    "ff00::/8",       "2001:db8::/32",
};

bool prefixContains(const ai::IpEntry& prefix, const ai::IpAddress& addr) {
    if (prefix.addr.v6 != addr.v6) return false;
    int bits = prefix.bits;
    for (int i = 0; bits > 0; ++i, bits -= 8) {
        uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
        if ((addr.bytes[i] & mask) != prefix.addr.bytes[i]) return false;
    }
    return true;
}

const std::vector<ai::IpEntry>& blockedPrefixes() {
    static const std::vector<ai::IpEntry> list = [] {
        std::vector<ai::IpEntry> out;
        // The parse result is dereferenced untested, so every entry in the table must be a
        // well-formed prefix.
        for (const char* p : kBlockedPrefixes) out.push_back(*ai::parseIpPrefix(p));
        return out;
    }();
    return list;
}

// The literal's address (IPv4-mapped taken as IPv4), or nothing for a name.
std::optional<ai::IpAddress> literalAddress(const std::string& host) {
    auto addr = ai::parseIpAddress(host);
    if (!addr) return std::nullopt;
    return ai::unmapIpAddress(*addr);
}

// Owns the libcurl URL handle and must not be copied, or two destructors would release the same
// handle. part() copies libcurl's string before freeing it and reports any failure, including a
// missing part, as no value.
struct CurlUrl {
    CURLU* u = curl_url();
    ~CurlUrl() { curl_url_cleanup(u); }
    std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const {
        char* out = nullptr;
        if (curl_url_get(u, which, &out, flags) != CURLUE_OK || !out) return std::nullopt;
        std::string s(out);
        curl_free(out);
        return s;
    }
};

std::mutex resolverMu;
// Hold resolverMu while using the returned reference; an empty function in the slot stands for the
// system resolver.
RepositoryResolver& resolverSlot() {
    static RepositoryResolver r;
    return r;
}
// Hands out a copy, so the look-up runs without the lock and a later replacement does not disturb
// one already started.
RepositoryResolver currentResolver() {
    std::lock_guard lock(resolverMu);
    return resolverSlot() ? resolverSlot() : RepositoryResolver(systemResolve);
}

// The resolver's answer, waited for no longer than the context allows. The
// helper thread is detached: a look-up that outlives its caller finishes
// into a state nobody reads.
std::optional<std::vector<std::string>> resolveWithin(const llm::Context& ctx, const std::string& host) {
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        bool failed = false;
        std::vector<std::string> addresses;
    };
    // Shared by the caller and the helper thread, so it stays valid whichever finishes last. The
    // host and the resolver are captured by value for the same reason.
    auto state = std::make_shared<State>();
    std::thread([state, host, resolve = currentResolver()] {
        std::vector<std::string> out;
        bool failed = false;
        try {
            out = resolve(host);
        } catch (...) {
            failed = true;
        }
        std::lock_guard lock(state->mu);
        state->addresses = std::move(out);
        state->failed = failed;
        state->done = true;
        state->cv.notify_all();
    }).detach();
    std::unique_lock lock(state->mu);
    // The context has no wake-up of its own: its end is looked at between
    // short waits.
    while (!state->done) {
        if (ctx.done()) return std::nullopt;
        auto step = std::chrono::milliseconds(20);
        if (auto d = ctx.deadline()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - llm::Context::Clock::now());
            // With 7 ms left the wait is cut to 7 ms; once the deadline has passed, the negative
            // remainder becomes 1 ms, so the loop goes round to test the context again without
            // spinning.
            if (left < step) step = std::max(left, std::chrono::milliseconds(1));
        }
        state->cv.wait_for(lock, step);
    }
    // A failed look-up and an expired context look the same to the caller, which reports both as
    // unresolvable.
    if (state->failed) return std::nullopt;
    return state->addresses;
}

}  // namespace

bool isPublicRepositoryAddress(const ai::IpAddress& addr) {
    ai::IpAddress a = ai::unmapIpAddress(addr);
    for (const auto& p : blockedPrefixes())
        if (prefixContains(p, a)) return false;
    return true;
}

RepositoryURL validateRepositoryURL(const std::string& url) {
    std::string text(toolkit::trimChars(url, " \t"));
    CurlUrl u;
    if (!u.u || text.empty() ||
        curl_url_set(u.u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        throw Error(kInvalidURL);
    auto scheme = u.part(CURLUPART_SCHEME);
    auto rawHost = u.part(CURLUPART_HOST);
    if (!scheme || toolkit::asciiLower(*scheme) != "https" || !rawHost || rawHost->empty()) throw Error(kInvalidURL);
    if (u.part(CURLUPART_USER) || u.part(CURLUPART_PASSWORD) || u.part(CURLUPART_OPTIONS)) throw Error(kUserInfo);
    auto query = u.part(CURLUPART_QUERY);
    auto fragment = u.part(CURLUPART_FRAGMENT);
    // Only a non-empty query or fragment is refused; a bare trailing "?" passes.
    if ((query && !query->empty()) || (fragment && !fragment->empty())) throw Error(kQueryOrFragment);

    std::string host = *rawHost;
    // The host is normalised before the name checks: "[::1]" becomes "::1", which the address
    // parser can read, and "LOCALHOST." becomes "localhost", which the comparison below catches.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (!host.empty() && host.back() == '.') host.pop_back();
    host = toolkit::asciiLower(host);
    auto endsWith = [&](std::string_view suffix) {
        return host.size() >= suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    // The suffixes include their dot, so "printer.local" is refused while "mylocal" is not.
    if (host.empty() || host == "localhost" || endsWith(".localhost") || endsWith(".local")) throw Error(kInternalHost);

    RepositoryURL out;
    out.host = host;
    // A literal needs no look-up, so it is judged here; the flag lets validateRepositoryRemote
    // skip resolution.
    if (auto addr = literalAddress(host)) {
        if (!isPublicRepositoryAddress(*addr)) throw Error(kInternalHost);
        out.ipLiteral = true;
    }
    // The flag makes libcurl supply the scheme's port when the URL has none, so an https address
    // without a port gives 443.
    auto port = u.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    out.port = port ? std::atoi(port->c_str()) : 443;
    return out;
}

CheckedRemote validateRepositoryRemote(const llm::Context& ctx, const std::string& url) {
    RepositoryURL parsed = validateRepositoryURL(url);
    CheckedRemote out{parsed.host, parsed.port, {}};
    if (parsed.ipLiteral) return out;
    auto answer = resolveWithin(ctx, parsed.host);
    if (!answer || answer->empty()) throw Error(kUnresolvable);
    for (const auto& text : *answer) {
        auto addr = ai::parseIpAddress(text);
        if (!addr) throw Error(kUnresolvable);
        if (!isPublicRepositoryAddress(*addr)) throw Error(kResolvedInternal);
    }
    out.addresses = std::move(*answer);
    return out;
}

std::vector<std::string> systemResolve(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo may list the same address once for each type; the check
    // below drops any repeats that remain, keeping the resolver's order.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // An empty list signals failure, which validateRepositoryRemote turns into its unresolvable
    // error.
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return {};
    std::vector<std::string> out;
    for (addrinfo* p = res; p; p = p->ai_next) {
        char buf[INET6_ADDRSTRLEN] = {};
        const void* src = nullptr;
        if (p->ai_family == AF_INET) src = &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr;
        else if (p->ai_family == AF_INET6) src = &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr;
        else continue;
        if (!inet_ntop(p->ai_family, src, buf, sizeof buf)) continue;
        std::string a(buf);
        bool seen = false;
        for (const auto& e : out) seen = seen || e == a;
        if (!seen) out.push_back(std::move(a));
    }
    freeaddrinfo(res);
    return out;
}

RepositoryResolver setRepositoryResolver(RepositoryResolver resolver) {
    std::lock_guard lock(resolverMu);
    // The old value is moved out and the slot refilled under one lock, so no look-up sees the gap.
    // The returned function may be empty; passing it back still restores the earlier state.
    auto previous = std::move(resolverSlot());
    resolverSlot() = std::move(resolver);
    return previous;
}

}  // namespace dv::review
