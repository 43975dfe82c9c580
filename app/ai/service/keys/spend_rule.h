#pragma once
// Rolling spend limits of gateway API keys: the JSON form kept in a key's
// `rate_limit_rule` column and the check against the key's recent spend.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace dv::ai {

struct AccessTokenRateLimitRule {
    bool Enabled = false;
    double FiveHourAmount = 0;  // US dollars; 0 or less: no limit
    double DayAmount = 0;
    double SevenDayAmount = 0;
};

// Spend of one key over the three windows, in micro-US-dollars.
struct AccessTokenCostWindows {
    int64_t FiveHourMicroUSD = 0;
    int64_t DayMicroUSD = 0;
    int64_t SevenDayMicroUSD = 0;
};

inline constexpr int64_t kFiveHourWindowMs = 18000000;
inline constexpr int64_t kDayWindowMs = 86400000;
inline constexpr int64_t kSevenDayWindowMs = 604800000;

// Blank text gives the disabled rule; otherwise strict JSON. Throws
// "API 密钥速率限制规则必须是有效的 JSON".
AccessTokenRateLimitRule parseAccessTokenRateLimitRule(std::string_view text);
// The stored form: {"enabled":..,"fiveHourAmount":..,"dayAmount":..,"sevenDayAmount":..}.
std::string formatAccessTokenRateLimitRule(const AccessTokenRateLimitRule& rule);
std::string normalizeAccessTokenRateLimitRuleText(std::string_view text);
// Amounts are checked whether or not the rule is enabled.
void validateAccessTokenRateLimitRule(std::string_view text);
// True when the rule limits anything (so the spend must be read).
bool accessTokenRateLimitActive(const AccessTokenRateLimitRule& rule);
// The message of the first window whose limit the spend has reached, or "".
std::string accessTokenRateLimitMessageFor(const AccessTokenRateLimitRule& rule, const AccessTokenCostWindows& spent);
// A stored rule text as parsed: the rule, or the parse error that every
// check of it throws.
struct ParsedAccessTokenRateLimitRule {
    std::string error;
    AccessTokenRateLimitRule rule;
    // True when a check must read the spend windows.
    bool readsSpend() const { return error.empty() && accessTokenRateLimitActive(rule); }
};
using ParsedAccessTokenRateLimitRulePtr = std::shared_ptr<const ParsedAccessTokenRateLimitRule>;
// Asked on every gateway call: each stored rule text is parsed once.
ParsedAccessTokenRateLimitRulePtr parsedAccessTokenRateLimitRule(std::string_view ruleText);
// The whole check: throws the rule's parse error, asks `windows` for the
// spend only when the rule limits something.
std::string accessTokenRateLimitMessage(const ParsedAccessTokenRateLimitRule& rule,
                                        const std::function<AccessTokenCostWindows()>& windows);
std::string accessTokenRateLimitMessage(std::string_view ruleText,
                                        const std::function<AccessTokenCostWindows()>& windows);

inline constexpr const char* kRateLimitRuleInvalidJSON = "API 密钥速率限制规则必须是有效的 JSON";

}  // namespace dv::ai
