/*
 * Holds the field rules for providers, channels and proxies, none of which touch the database.
 * Each validate function throws an Error at the first broken rule, so the order of the checks
 * decides which message a user sees. They expect normalized input, as the services trim and fill
 * defaults first. Base addresses are taken apart by checkBaseUrl, which returns a problem code
 * that validateProvider turns into a message; the small helpers at the top judge single parts of
 * an address.
 */
#include "app/ai/service/validation.h"

#include <arpa/inet.h>

#include <cmath>
#include <set>

#include "toolkit/strings.h"
#include "core/error.h"

namespace dv::ai {

namespace {
// These three compare ASCII ranges directly, so the result does not depend on the locale and a
// byte above 0x7F is simply no match.
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Each "%" needs two hex digits after it: "a%2F" passes, "a%2" fails because the text ends too
// early.
bool validEscapes(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') continue;
        if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
        i += 2;
    }
    return true;
}

bool validUserinfo(std::string_view s) {
    // "@" is allowed because the caller splits at the last one, so earlier ones belong to this
    // part.
    static const std::string_view allowed = "-._:~!$&'()*+,;=%@";
    for (char c : s) {
        if (isAlpha(c) || isDigit(c)) continue;
        if (allowed.find(c) == std::string_view::npos) return false;
    }
    return true;
}

bool validHostChars(std::string_view s) {
    static const std::string_view allowed = "!$&'()*+,;=:[]<>\"-._~%";
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up are let through, which admits host names written in raw UTF-8.
        if (u >= 0x80 || isAlpha(c) || isDigit(c)) continue;
        if (allowed.find(c) == std::string_view::npos) return false;
    }
    // Escapes in a host name are only for non-ASCII bytes.
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') continue;
        if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
        // A first digit below 8 means an ASCII byte: "%41" is refused, "%E4" passes. The letters A
        // to F sort after "8" in ASCII, so one comparison is enough.
        if (s[i + 1] < '8') return false;
        i += 2;
    }
    return true;
}

// Accepts nothing at all, a lone ":" or ":" followed by digits.
bool validOptionalPort(std::string_view port) {
    if (port.empty()) return true;
    if (port.front() != ':') return false;
    for (char c : port.substr(1))
        if (!isDigit(c)) return false;
    return true;
}

std::string fmtLimit(std::string_view label, size_t limit, const char* unit) {
    return std::string(label) + "不能超过 " + std::to_string(limit) + unit;
}

// Takes a std::string because inet_pton needs a terminated text. 16 bytes hold the larger of the
// two results, an IPv6 address.
bool isIPAddress(const std::string& host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}
}  // namespace

BaseUrlProblem checkBaseUrl(std::string_view url) {
    for (char c : url)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return BaseUrlProblem::NotHttp;
    // Scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
    size_t colon = std::string_view::npos;
    for (size_t i = 0; i < url.size(); ++i) {
        char c = url[i];
        if (isAlpha(c)) continue;
        // A digit or sign cannot come first, so "1http:" leaves colon unset and fails.
        if ((isDigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
        if (c == ':' && i > 0) colon = i;
        break;
    }
    if (colon == std::string_view::npos) return BaseUrlProblem::NotHttp;
    std::string scheme = toolkit::asciiLower(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 1);

    bool fragment = false, query = false;
    // The fragment is cut before the query, since a "?" after "#" belongs to the fragment.
    if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
        if (!validEscapes(rest.substr(hash + 1))) return BaseUrlProblem::NotHttp;
        fragment = true;
        rest = rest.substr(0, hash);
    }
    if (size_t q = rest.find('?'); q != std::string_view::npos) {
        query = true;
        rest = rest.substr(0, q);
    }
    if (!rest.starts_with("//")) return BaseUrlProblem::NotHttp;  // no authority, no host
    rest.remove_prefix(2);
    // The authority ends at the first slash, so an "@" or ":" in the path is not taken for user
    // info or a port.
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    bool userinfo = false;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        if (!validUserinfo(authority.substr(0, at))) return BaseUrlProblem::NotHttp;
        userinfo = true;
        authority = authority.substr(at + 1);
    }
    std::string_view hostname;
    // A bracketed host contains colons itself, so the port is looked for only behind the closing
    // bracket.
    if (authority.starts_with('[')) {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return BaseUrlProblem::NotHttp;
        if (!validOptionalPort(authority.substr(close + 1))) return BaseUrlProblem::NotHttp;
        hostname = authority.substr(1, close - 1);
    } else {
        size_t c = authority.rfind(':');
        if (c != std::string_view::npos) {
            if (!validOptionalPort(authority.substr(c))) return BaseUrlProblem::NotHttp;
            hostname = authority.substr(0, c);
        } else {
            hostname = authority;
        }
        if (!validHostChars(hostname)) return BaseUrlProblem::NotHttp;
    }
    if (!validEscapes(path)) return BaseUrlProblem::NotHttp;
    if (hostname.empty() || (scheme != "http" && scheme != "https")) return BaseUrlProblem::NotHttp;
    if (userinfo) return BaseUrlProblem::UserInfo;
    if (query || fragment) return BaseUrlProblem::QueryOrFragment;
    return BaseUrlProblem::None;
}

void validateTextFields(std::initializer_list<LengthEntry> entries) {
    // Counts characters, not bytes: a name of 80 Chinese characters takes 240 bytes in UTF-8 and
    // still fits a limit of 80.
    for (const auto& e : entries)
        if (toolkit::utf8Length(e.value) > e.limit) throw Error(fmtLimit(e.label, e.limit, " 个字符"));
}

void validateByteFields(std::initializer_list<LengthEntry> entries) {
    for (const auto& e : entries)
        if (e.value.size() > e.limit) throw Error(fmtLimit(e.label, e.limit, " 字节"));
}

void validateProvider(const Provider& p) {
    if (p.Name.empty() || p.Code.empty()) throw Error("供应商名称和编码不能为空");
    validateTextFields({{p.Name, 80, "供应商名称"},
                        {p.Code, 50, "供应商编码"},
                        {p.Icon, 50, "供应商图标标识"},
                        {p.Protocol, 30, "供应商协议"},
                        {p.BaseUrl, 255, "供应商 BaseURL"},
                        {p.Models, 1000, "供应商模型列表"},
                        {p.Remark, 255, "供应商备注"}});
    // An empty BaseURL has no scheme and so fails as NotHttp, which makes the field mandatory.
    switch (checkBaseUrl(p.BaseUrl)) {
        case BaseUrlProblem::NotHttp: throw Error("供应商 BaseURL 必须是有效的 HTTP 或 HTTPS 地址");
        case BaseUrlProblem::UserInfo: throw Error("供应商 BaseURL 不允许包含用户名或密码");
        case BaseUrlProblem::QueryOrFragment: throw Error("供应商 BaseURL 不允许包含查询参数或片段");
        case BaseUrlProblem::None: break;
    }
    if (p.TimeoutMs < 1000 || p.TimeoutMs > 600000) throw Error("供应商超时时间必须在 1000 到 600000 毫秒之间");
}

void validateChannelFields(const Channel& c) {
    if (c.ProviderId == 0 || c.Name.empty()) throw Error("渠道供应商和名称不能为空");
    validateTextFields({{c.Name, 80, "渠道名称"}, {c.Remark, 255, "渠道备注"}});
    // Measured in bytes, unlike the two texts above.
    validateByteFields({{c.ModelPricing, 65536, "渠道计价配置"}});
    if (c.Rpm < 0 || c.Tpm < 0) throw Error("渠道 RPM 和 TPM 不能为负数");
    if (c.Weight < 1 || c.Weight > 10000) throw Error("渠道权重必须在 1 到 10000 之间");
    if (c.CostMultiplier > 1000) throw Error("渠道成本倍率不能超过 1000");
}

void validateProxy(const Proxy& p) {
    if (p.Name.empty() || p.Host.empty()) throw Error("代理名称和主机不能为空");
    validateTextFields({{p.Name, 80, "代理名称"},
                        {p.Host, 120, "代理主机"},
                        {p.Username, 120, "代理用户名"},
                        {p.Region, 80, "代理区域"},
                        {p.Remark, 255, "代理备注"}});
    validateByteFields({{p.Password, 1400, "代理密码"}});
    if (p.Scheme != "http" && p.Scheme != "https" && p.Scheme != "socks5")
        throw Error("不支持的代理协议: " + p.Scheme);
    // The reverse is allowed: a username may stand without a password.
    if (!p.Password.empty() && p.Username.empty()) throw Error("代理设置认证密码时必须同时填写用户名");
    validateProxyHost(p.Host);
    if (p.Port < 1 || p.Port > 65535) throw Error("代理端口必须在 1 到 65535 之间");
}

// Accepts an IP address or a host name of ASCII letters, digits and hyphens. Brackets are stripped
// here as well, so the check does not rely on normalizeProxy having run.
void validateProxyHost(std::string_view host) {
    const char* const msg = "代理主机必须是有效的 IP 地址或域名";
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
    // Comes before the label rules, which would refuse the colons of an IPv6 address.
    if (isIPAddress(std::string(host))) return;
    // 253 for the name and 63 for a label are the DNS length limits.
    if (host.empty() || host.size() > 253) throw Error(msg);
    for (auto label : toolkit::splitOn(host, '.')) {
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') throw Error(msg);
        for (char c : label)
            if (!isAlpha(c) && !isDigit(c) && c != '-') throw Error(msg);
    }
}

// Keeps the first occurrence of each entry in its original order: " a, b,,a" becomes "a,b". The
// comparison is case-sensitive, so "A" and "a" both stay.
std::string normalizeModels(std::string_view text) {
    std::set<std::string_view> seen;
    std::string out;
    for (auto part : toolkit::splitOn(text, ',')) {
        auto entry = toolkit::trimSpace(part);
        if (entry.empty() || !seen.insert(entry).second) continue;
        if (!out.empty()) out += ',';
        out.append(entry);
    }
    return out;
}

}  // namespace dv::ai
