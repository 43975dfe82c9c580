#pragma once
// Client-address rules of gateway API keys: the JSON form kept in a key's
// `ip_rule` column, its normalisation and validation, and the decision
// whether an address may use the key.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dv::ai {

// An IPv4 or IPv6 address; IPv6 may carry a zone ("fe80::1%eth0").
struct IpAddress {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};  // IPv4 uses the first 4
    std::string zone;

    int bitLength() const { return v6 ? 128 : 32; }
    friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// One rule entry: an address, or a prefix reduced to its masked form.
struct IpEntry {
    IpAddress addr;
    int bits = -1;  // -1: a single address
    bool isPrefix() const { return bits >= 0; }
};

// IPv4 in dotted decimal (four fields, no leading zeros) or IPv6 with an
// optional zone. An IPv4-mapped IPv6 address stays IPv6 here.
std::optional<IpAddress> parseIpAddress(std::string_view text);
// "::ffff:a.b.c.d" as a.b.c.d (the zone goes with the mapping); others unchanged.
IpAddress unmapIpAddress(const IpAddress& addr);
// Address "/" length; the address has no zone. Host bits are cleared.
std::optional<IpEntry> parseIpPrefix(std::string_view text);

struct AccessTokenIPRule {
    bool Enabled = false;
    std::vector<std::string> Whitelist;
    std::vector<std::string> Blacklist;
};

// Splits one list element at commas, semicolons and white space; pieces are
// trimmed and empty ones dropped.
std::vector<std::string> splitAccessTokenIPEntries(std::string_view element);
// Every element split, in order, repeats of an exact text dropped.
std::vector<std::string> normalizeAccessTokenIPRules(const std::vector<std::string>& list);
// Blank text gives the disabled rule; otherwise strict JSON with both lists
// normalised. Throws "API 密钥 IP 规则必须是有效的 JSON".
AccessTokenIPRule parseAccessTokenIPRuleJSON(std::string_view text);
// The stored form: {"enabled":..,"whitelist":[..],"blacklist":[..]}.
std::string formatAccessTokenIPRule(const AccessTokenIPRule& rule);
// parse + format of a stored rule text (the key save's normalisation).
std::string normalizeAccessTokenIPRuleText(std::string_view text);
// Throws the save's messages; a disabled rule is valid whatever it holds.
void validateAccessTokenIPRule(std::string_view text);
// An entry without "/" is an address (IPv4-mapped ones unmapped), with "/" a
// masked prefix. Throws dv::Error on anything else.
IpEntry parseAccessTokenIPEntry(std::string_view entry);
// True when an entry of the list is a prefix containing the address or an
// address equal to it (family, bits and zone). Unparsable entries match nothing.
bool accessTokenIPListContains(const std::vector<std::string>& list, const IpAddress& addr);
// May a client at `clientIp` use a key whose rule text is `ipRule`?
bool accessTokenAllowsIP(std::string_view clientIp, std::string_view ipRule);

inline constexpr const char* kIPRuleInvalidJSON = "API 密钥 IP 规则必须是有效的 JSON";

}  // namespace dv::ai
