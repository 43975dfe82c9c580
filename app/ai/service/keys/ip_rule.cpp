/*
 * Decides whether a client address may use an API key, from a rule text holding a switch, a
 * whitelist and a blacklist. The text goes through strict JSON decoding and its list elements are
 * split into entries, which stay text until validation or matching parses them into an address or
 * a masked prefix. Addresses are 16 raw bytes with a family flag and unused bytes left zero, so
 * matching compares whole arrays. The access check memoises the outcome of parsing per rule text,
 * an invalid rule included, then tests the blacklist before the whitelist.
 */
#include "app/ai/service/keys/ip_rule.h"

#include <memory>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "app/ai/service/json_util.h"
#include "app/ai/service/strict_json.h"
#include "toolkit/strings.h"
#include "core/error.h"
#include "toolkit/text_memo.h"

namespace dv::ai {

namespace {

// Returns -1 for a non-hex character, which is what ends a group in parseIPv6.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four decimal fields 0..255 without leading zeros, nothing else.
bool parseIPv4(std::string_view s, uint8_t* out) {
    int fields = 0;
    size_t i = 0;
    while (fields < 4) {
        if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
        size_t start = i;
        int value = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Refusing a fourth digit before adding it keeps value at 999 or less, so it cannot
            // overflow.
            if (i - start >= 3) return false;
            value = value * 10 + (s[i] - '0');
            ++i;
        }
        // A lone "0" passes, while "01" and "00" are refused.
        if (i - start > 1 && s[start] == '0') return false;
        if (value > 255) return false;
        out[fields++] = static_cast<uint8_t>(value);
        if (fields < 4) {
            if (i >= s.size() || s[i] != '.') return false;
            ++i;
        }
    }
    return i == s.size();
}

// RFC 4291 text form: up to eight groups of at most four hex digits, one
// "::", an IPv4 tail in the last 32 bits.
bool parseIPv6(std::string_view s, std::array<uint8_t, 16>& ip) {
    // Byte index where "::" stood, or -1 while none has been seen; the gap is filled after the
    // loop, once the number of missing bytes is known.
    int ellipsis = -1;
    size_t i = 0;
    if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
        ellipsis = 0;
        s.remove_prefix(2);
        // Nothing is written here, so the result relies on the caller passing a zeroed array.
        if (s.empty()) return true;  // "::"
    }
    while (i < 16) {
        size_t off = 0;
        unsigned acc = 0;
        while (off < s.size() && hexDigit(s[off]) >= 0) {
            // At most four digits, so acc fits the two bytes stored below: "2001" gives 0x20 and
            // 0x01.
            if (off >= 4) return false;
            acc = acc * 16 + static_cast<unsigned>(hexDigit(s[off]));
            ++off;
        }
        if (off == 0) return false;
        // The digits just read belong to a dotted tail. s has not been advanced yet, so parseIPv4
        // reads the same field again as decimal and must consume the text to its end.
        if (off < s.size() && s[off] == '.') {
            // Without "::" the tail has to start at byte 12, after exactly six groups; with "::"
            // it may come earlier and is shifted into place below.
            if (ellipsis < 0 && i != 12) return false;
            if (i + 4 > 16) return false;
            if (!parseIPv4(s, ip.data() + i)) return false;
            i += 4;
            s = {};
            break;
        }
        ip[i] = static_cast<uint8_t>(acc >> 8);
        ip[i + 1] = static_cast<uint8_t>(acc);
        i += 2;
        s.remove_prefix(off);
        if (s.empty()) break;
        // A group is followed by a colon and something more, so "1:" fails here and s[0] can be
        // read after the colon is removed.
        if (s[0] != ':' || s.size() == 1) return false;
        s.remove_prefix(1);
        if (s[0] == ':') {
            if (ellipsis >= 0) return false;
            ellipsis = static_cast<int>(i);
            s.remove_prefix(1);
            if (s.empty()) break;
        }
    }
    // Text left over means that 16 bytes were filled and more followed, such as a ninth group.
    if (!s.empty()) return false;
    if (i < 16) {
        if (ellipsis < 0) return false;
        size_t n = 16 - i;
        for (int j = static_cast<int>(i) - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
        for (size_t j = static_cast<size_t>(ellipsis); j < static_cast<size_t>(ellipsis) + n; ++j) ip[j] = 0;
    } else if (ellipsis >= 0) {
        return false;  // "::" must stand for at least one group
    }
    return true;
}

// The mapped form is ten zero bytes, then ff ff, then the four IPv4 bytes.
bool isMapped(const IpAddress& a) {
    if (!a.v6) return false;
    for (int i = 0; i < 10; ++i)
        if (a.bytes[i] != 0) return false;
    return a.bytes[10] == 0xff && a.bytes[11] == 0xff;
}

// Clears every bit after the first `bits`. With bits = 20, bytes 0 and 1 stay, byte 2 has keep = 4
// and is masked with 0xf0, and the rest become 0.
void maskTo(IpAddress& a, int bits) {
    for (int i = 0; i < 16; ++i) {
        int keep = bits - i * 8;
        if (keep >= 8) continue;
        a.bytes[i] = keep <= 0 ? 0 : static_cast<uint8_t>(a.bytes[i] & (0xff << (8 - keep)));
    }
}

// Needs p.addr already masked to p.bits, as parseIpPrefix leaves it, because only the client's
// copy is masked here. An address with a zone is in no prefix, and an IPv4 address is in no IPv6
// one.
bool prefixContains(const IpEntry& p, const IpAddress& a) {
    if (!a.zone.empty() || p.addr.v6 != a.v6) return false;
    IpAddress masked = a;
    maskTo(masked, p.bits);
    return masked.bytes == p.addr.bytes;
}

// Length of the white-space character at s[i] (Unicode spaces included), 0 if none.
size_t spaceAt(std::string_view s, size_t i) {
    // Reads past the end give 0, which matches no continuation byte, so a sequence cut short is
    // not taken for a space.
    auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    unsigned c0 = b(0);
    if (c0 == ' ' || (c0 >= '\t' && c0 <= '\r')) return 1;
    if (c0 == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (c0 == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
    if (c0 == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
        return 3;
    if (c0 == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
    if (c0 == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
    return 0;
}

// A missing or null list is empty. A null element becomes an empty string, which the later
// splitting drops; an element of another type rejects the rule.
std::vector<std::string> readList(const nlohmann::ordered_json* v) {
    std::vector<std::string> out;
    if (!v || v->is_null()) return out;
    if (!v->is_array()) throw Error(kIPRuleInvalidJSON);
    for (const auto& e : *v) {
        if (e.is_null()) {
            out.emplace_back();
        } else if (e.is_string()) {
            out.push_back(e.get<std::string>());
        } else {
            throw Error(kIPRuleInvalidJSON);
        }
    }
    return out;
}

void appendList(std::string& out, const std::vector<std::string>& list) {
    out += '[';
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        appendJsonString(out, list[i]);
    }
    out += ']';
}

}  // namespace

std::optional<IpAddress> parseIpAddress(std::string_view text) {
    // The first separator picks the family: a dot means IPv4, a colon IPv6. The IPv4 parser
    // accepts no zone, since it must reach the end of the text.
    size_t sep = text.find_first_of(".:%");
    if (sep == std::string_view::npos || text[sep] == '%') return std::nullopt;
    IpAddress a;
    if (text[sep] == '.') {
        if (!parseIPv4(text, a.bytes.data())) return std::nullopt;
        return a;
    }
    a.v6 = true;
    std::string_view body = text;
    size_t pct = text.find('%');
    if (pct != std::string_view::npos) {
        a.zone = std::string(text.substr(pct + 1));
        // "fe80::1%" with nothing after the percent sign is refused.
        if (a.zone.empty()) return std::nullopt;
        body = text.substr(0, pct);
    }
    if (!parseIPv6(body, a.bytes)) return std::nullopt;
    return a;
}

IpAddress unmapIpAddress(const IpAddress& addr) {
    if (!isMapped(addr)) return addr;
    // Starting from a fresh value drops the zone and leaves bytes 4 to 15 zero, which equality
    // with a parsed IPv4 address needs.
    IpAddress v4;
    for (int i = 0; i < 4; ++i) v4.bytes[i] = addr.bytes[12 + i];
    return v4;
}

std::optional<IpEntry> parseIpPrefix(std::string_view text) {
    size_t slash = text.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto addr = parseIpAddress(text.substr(0, slash));
    if (!addr || !addr->zone.empty()) return std::nullopt;
    std::string_view bits = text.substr(slash + 1);
    if (bits.empty() || bits.size() > 3) return std::nullopt;
    // "/0" is allowed, but "/08" and a sign are not. With at most three digits n stays below 1000.
    if (bits.size() > 1 && (bits[0] < '1' || bits[0] > '9')) return std::nullopt;
    int n = 0;
    for (char c : bits) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    if (n > addr->bitLength()) return std::nullopt;
    IpEntry e{*addr, n};
    maskTo(e.addr, n);
    return e;
}

std::vector<std::string> splitAccessTokenIPEntries(std::string_view element) {
    std::vector<std::string> out;
    size_t i = 0, start = 0;
    auto cut = [&](size_t end) {
        auto piece = toolkit::trimSpace(element.substr(start, end - start));
        if (!piece.empty()) out.emplace_back(piece);
    };
    while (i < element.size()) {
        // Stepping byte by byte is fine for UTF-8, as a continuation byte equals neither a
        // separator nor the first byte of a listed space.
        size_t n = (element[i] == ',' || element[i] == ';') ? 1 : spaceAt(element, i);
        if (n == 0) {
            ++i;
            continue;
        }
        cut(i);
        i += n;
        start = i;
    }
    cut(element.size());
    return out;
}

std::vector<std::string> normalizeAccessTokenIPRules(const std::vector<std::string>& list) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& element : list)
        for (auto& entry : splitAccessTokenIPEntries(element))
            if (seen.insert(entry).second) out.push_back(std::move(entry));
    return out;
}

AccessTokenIPRule parseAccessTokenIPRuleJSON(std::string_view text) {
    AccessTokenIPRule rule;
    if (toolkit::trimSpace(text).empty()) return rule;
    nlohmann::ordered_json v;
    // Syntax errors, a non-object and unknown fields all surface as the one message, without the
    // decoder's detail.
    try {
        v = decodeStrictJSON(text);
        if (v.is_null()) return rule;
        if (!v.is_object()) throw Error(kIPRuleInvalidJSON);
        rejectUnknownFields(v, {"enabled", "whitelist", "blacklist"});
    } catch (const std::exception&) {
        throw Error(kIPRuleInvalidJSON);
    }
    if (const auto* e = findField(v, "enabled"); e && !e->is_null()) {
        if (!e->is_boolean()) throw Error(kIPRuleInvalidJSON);
        rule.Enabled = e->get<bool>();
    }
    rule.Whitelist = normalizeAccessTokenIPRules(readList(findField(v, "whitelist")));
    rule.Blacklist = normalizeAccessTokenIPRules(readList(findField(v, "blacklist")));
    return rule;
}

std::string formatAccessTokenIPRule(const AccessTokenIPRule& rule) {
    std::string out = "{\"enabled\":";
    out += rule.Enabled ? "true" : "false";
    out += ",\"whitelist\":";
    appendList(out, rule.Whitelist);
    out += ",\"blacklist\":";
    appendList(out, rule.Blacklist);
    out += '}';
    return out;
}

std::string normalizeAccessTokenIPRuleText(std::string_view text) {
    return formatAccessTokenIPRule(parseAccessTokenIPRuleJSON(text));
}

IpEntry parseAccessTokenIPEntry(std::string_view entry) {
    if (entry.find('/') != std::string_view::npos) {
        if (auto p = parseIpPrefix(entry)) return *p;
        throw Error("invalid IP prefix: " + std::string(entry));
    }
    if (auto a = parseIpAddress(entry)) return IpEntry{unmapIpAddress(*a), -1};
    throw Error("invalid IP address: " + std::string(entry));
}

void validateAccessTokenIPRule(std::string_view text) {
    auto rule = parseAccessTokenIPRuleJSON(text);
    // The JSON must be well formed even for a disabled rule; only the checks on its entries are
    // skipped.
    if (!rule.Enabled) return;
    if (rule.Whitelist.empty() && rule.Blacklist.empty())
        throw Error("API 密钥启用 IP 限制时白名单和黑名单不能同时为空");
    for (const auto* list : {&rule.Whitelist, &rule.Blacklist}) {
        for (const auto& entry : *list) {
            try {
                parseAccessTokenIPEntry(entry);
            } catch (const Error&) {
                throw Error("API 密钥 IP 或 CIDR 格式无效：" + entry);
            }
        }
    }
}

// Entries are parsed again on each call, because the memoised rule holds them as text.
bool accessTokenIPListContains(const std::vector<std::string>& list, const IpAddress& addr) {
    for (const auto& text : list) {
        IpEntry e;
        try {
            e = parseAccessTokenIPEntry(text);
        } catch (const Error&) {
            continue;
        }
        if (e.isPrefix() ? prefixContains(e, addr) : e.addr == addr) return true;
    }
    return false;
}

bool accessTokenAllowsIP(std::string_view clientIp, std::string_view ipRule) {
    // Checked on every gateway call: each stored rule text is parsed once.
    struct Parsed {
        bool valid = false;
        AccessTokenIPRule rule;
    };
    static TextMemo<std::shared_ptr<const Parsed>> parsedRules;
    auto parsed = parsedRules.get(ipRule, [](std::string_view text) {
        auto p = std::make_shared<Parsed>();
        try {
            validateAccessTokenIPRule(text);
            p->rule = parseAccessTokenIPRuleJSON(text);
            // Set last, so an exception from either call leaves the rule marked invalid.
            p->valid = true;
        } catch (const Error&) {
        }
        return std::shared_ptr<const Parsed>(std::move(p));
    });
    // A rule that cannot be read refuses the client rather than lifting the restriction.
    if (!parsed->valid) return false;
    const AccessTokenIPRule& rule = parsed->rule;
    // Comes before the client address is parsed, so a disabled rule admits even an unreadable
    // address.
    if (!rule.Enabled) return true;
    auto client = parseIpAddress(toolkit::trimSpace(clientIp));
    if (!client) return false;
    IpAddress addr = unmapIpAddress(*client);
    // The blacklist wins over the whitelist. With an empty whitelist, whoever is not blacklisted
    // gets in; validation has ruled out both lists being empty.
    if (accessTokenIPListContains(rule.Blacklist, addr)) return false;
    return rule.Whitelist.empty() || accessTokenIPListContains(rule.Whitelist, addr);
}

}  // namespace dv::ai
