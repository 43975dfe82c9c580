/*
 * Turns a key's rule text into spending limits for three time windows, and recorded spend into the
 * message for a limit that is reached. Checks go through a static memo that keeps either the
 * parsed rule or its parse error, and the error is thrown when the rule is checked. The caller
 * supplies the spend as a callback, so it is fetched only for a rule that can limit something.
 * Rule amounts are in USD and are compared in micro-USD.
 */
#include "app/ai/service/keys/spend_rule.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "app/ai/service/json_util.h"
#include "app/ai/service/pricing.h"
#include "app/ai/service/strict_json.h"
#include "toolkit/strings.h"
#include "core/error.h"
#include "toolkit/text_memo.h"

namespace dv::ai {

namespace {
// An absent or null amount reads as 0, which means no limit for that window. The sign is not
// checked here but left to validateAccessTokenRateLimitRule.
double readAmount(const nlohmann::ordered_json& rule, std::string_view field) {
    const auto* v = findField(rule, field);
    if (!v || v->is_null()) return 0;
    if (!v->is_number()) throw Error(kRateLimitRuleInvalidJSON);
    return v->get<double>();
}
}  // namespace

AccessTokenRateLimitRule parseAccessTokenRateLimitRule(std::string_view text) {
    AccessTokenRateLimitRule rule;
    // Blank text, like a JSON null below, gives the default rule instead of an error.
    if (toolkit::trimSpace(text).empty()) return rule;
    nlohmann::ordered_json v;
    try {
        v = decodeStrictJSON(text);
        if (v.is_null()) return rule;
        if (!v.is_object()) throw Error(kRateLimitRuleInvalidJSON);
        rejectUnknownFields(v, {"enabled", "fiveHourAmount", "dayAmount", "sevenDayAmount"});
    } catch (const std::exception&) {
        throw Error(kRateLimitRuleInvalidJSON);
    }
    if (const auto* e = findField(v, "enabled"); e && !e->is_null()) {
        if (!e->is_boolean()) throw Error(kRateLimitRuleInvalidJSON);
        rule.Enabled = e->get<bool>();
    }
    rule.FiveHourAmount = readAmount(v, "fiveHourAmount");
    rule.DayAmount = readAmount(v, "dayAmount");
    rule.SevenDayAmount = readAmount(v, "sevenDayAmount");
    return rule;
}

std::string formatAccessTokenRateLimitRule(const AccessTokenRateLimitRule& rule) {
    std::string out = "{\"enabled\":";
    out += rule.Enabled ? "true" : "false";
    out += ",\"fiveHourAmount\":" + formatJsonNumber(rule.FiveHourAmount);
    out += ",\"dayAmount\":" + formatJsonNumber(rule.DayAmount);
    out += ",\"sevenDayAmount\":" + formatJsonNumber(rule.SevenDayAmount);
    out += '}';
    return out;
}

std::string normalizeAccessTokenRateLimitRuleText(std::string_view text) {
    return formatAccessTokenRateLimitRule(parseAccessTokenRateLimitRule(text));
}

// The amounts are checked whether or not the rule is enabled.
void validateAccessTokenRateLimitRule(std::string_view text) {
    auto rule = parseAccessTokenRateLimitRule(text);
    validateUSD("API 密钥 5 小时限额", rule.FiveHourAmount);
    validateUSD("API 密钥日限额", rule.DayAmount);
    validateUSD("API 密钥 7 天限额", rule.SevenDayAmount);
}

bool accessTokenRateLimitActive(const AccessTokenRateLimitRule& rule) {
    return rule.Enabled && (rule.FiveHourAmount > 0 || rule.DayAmount > 0 || rule.SevenDayAmount > 0);
}

// Windows are tried from shortest to longest and the first one reached gives the message; an empty
// string means the call may go on.
std::string accessTokenRateLimitMessageFor(const AccessTokenRateLimitRule& rule, const AccessTokenCostWindows& spent) {
    if (!accessTokenRateLimitActive(rule)) return {};
    struct Window {
        double amount;
        int64_t spent;
        const char* message;
    };
    const Window windows[] = {
        {rule.FiveHourAmount, spent.FiveHourMicroUSD, "API 密钥已达到 5 小时消费限额"},
        {rule.DayAmount, spent.DayMicroUSD, "API 密钥已达到日消费限额"},
        {rule.SevenDayAmount, spent.SevenDayMicroUSD, "API 密钥已达到 7 天消费限额"},
    };
    for (const auto& w : windows) {
        int64_t limit = usdToMicroUSD(w.amount);
        // Reaching the limit is enough: at 5 USD, a spend of 5000000 micro-USD already blocks. A
        // limit of 0 is skipped, otherwise a key without spend would be blocked at once.
        if (limit > 0 && w.spent >= limit) return w.message;
    }
    return {};
}

ParsedAccessTokenRateLimitRulePtr parsedAccessTokenRateLimitRule(std::string_view ruleText) {
    static TextMemo<ParsedAccessTokenRateLimitRulePtr> parsedRules;
    return parsedRules.get(ruleText, [](std::string_view text) {
        auto p = std::make_shared<ParsedAccessTokenRateLimitRule>();
        try {
            p->rule = parseAccessTokenRateLimitRule(text);
        } catch (const std::exception& e) {
            // The error is stored as a value so that the memo can keep it too; an empty error
            // marks a usable rule.
            p->error = e.what();
        }
        return ParsedAccessTokenRateLimitRulePtr(std::move(p));
    });
}

std::string accessTokenRateLimitMessage(const ParsedAccessTokenRateLimitRule& rule,
                                        const std::function<AccessTokenCostWindows()>& windows) {
    // Must come first: after a failed parse the rule is still the default, disabled one, and would
    // pass as having no limits.
    if (!rule.error.empty()) throw Error(rule.error);
    if (!accessTokenRateLimitActive(rule.rule)) return {};
    // windows() is called only here, so keys without an active limit do not pay for the lookup.
    return accessTokenRateLimitMessageFor(rule.rule, windows());
}

std::string accessTokenRateLimitMessage(std::string_view ruleText,
                                        const std::function<AccessTokenCostWindows()>& windows) {
    // The temporary shared pointer lives until the full expression ends, so the rule stays valid
    // during the call.
    return accessTokenRateLimitMessage(*parsedAccessTokenRateLimitRule(ruleText), windows);
}

}  // namespace dv::ai
