/*
 * Turns a channel's price rules and a call's usage into costs in whole micro-US-dollars. Rules are
 * normalised strictly when saved and read leniently into a table keyed by model. Billing picks a
 * rule from that table, sums the usage in dollars, rounds once to the standard cost, then applies
 * the multiplier to get the effective cost. The result carries a snapshot of the applied rule,
 * which is copied into the call log together with clamped token counts. Key quotas use the same
 * conversions.
 */
#include "app/ai/service/pricing.h"

#include <cmath>
#include <unordered_set>

#include "app/ai/service/json_util.h"
#include "app/ai/service/strict_json.h"
#include "toolkit/strings.h"
#include "core/error.h"

namespace dv::ai {

namespace {
// Ceiling for each logged count and for the token total.
constexpr int64_t kMaxCount = 2147483647;
const char* const kMsgPricingJson = "模型计价配置不是有效 JSON";
const char* const kMsgUnit = "Token 计价单位无效";

using Json = nlohmann::ordered_json;

// Ties a JSON name to its member, so reading, validating and formatting go through one table. A
// new price also needs adding to the strict field list and to the billing sum.
struct PriceField {
    std::string_view name;
    double ModelPricingRule::*member;
};
// The eight prices in their stored order.
constexpr PriceField kPrices[] = {
    {"inputPricePerMTokens", &ModelPricingRule::inputPricePerMTokens},
    {"outputPricePerMTokens", &ModelPricingRule::outputPricePerMTokens},
    {"cacheReadPricePerMTokens", &ModelPricingRule::cacheReadPricePerMTokens},
    {"cacheWritePricePerMTokens", &ModelPricingRule::cacheWritePricePerMTokens},
    {"inputImagePricePerImage", &ModelPricingRule::inputImagePricePerImage},
    {"outputImagePricePerImage", &ModelPricingRule::outputImagePricePerImage},
    {"inputImagePricePerMTokens", &ModelPricingRule::inputImagePricePerMTokens},
    {"outputImagePricePerMTokens", &ModelPricingRule::outputImagePricePerMTokens},
};

// Reads one rule object; false on a type mismatch, or an unknown field when
// `strict`. A null element or field leaves zero values.
bool readRule(const Json& value, bool strict, ModelPricingRule& rule) {
    // A null element stays a zero rule with an empty model, which the strict save then refuses for
    // its missing name.
    rule = {};
    if (value.is_null()) return true;
    if (!value.is_object()) return false;
    if (strict) {
        try {
            rejectUnknownFields(value, {"model", "tokenPriceUnit", "inputPricePerMTokens", "outputPricePerMTokens",
                                        "cacheReadPricePerMTokens", "cacheWritePricePerMTokens",
                                        "inputImagePricePerImage", "outputImagePricePerImage",
                                        "inputImagePricePerMTokens", "outputImagePricePerMTokens"});
        } catch (const Error&) {
            return false;
        }
    }
    auto readText = [&](std::string_view name, std::string& out) {
        const Json* f = findField(value, name);
        if (!f || f->is_null()) return true;
        if (!f->is_string()) return false;
        out = f->get<std::string>();
        return true;
    };
    if (!readText("model", rule.model) || !readText("tokenPriceUnit", rule.tokenPriceUnit)) return false;
    for (const auto& price : kPrices) {
        const Json* f = findField(value, price.name);
        if (!f || f->is_null()) continue;
        if (!f->is_number()) return false;
        rule.*price.member = f->get<double>();
    }
    return true;
}

// On failure `rules` may already hold the elements read so far; both callers then discard them.
bool readRules(const Json& doc, bool strict, std::vector<ModelPricingRule>& rules) {
    if (!doc.is_array()) return false;
    for (const auto& element : doc) {
        ModelPricingRule rule;
        if (!readRule(element, strict, rule)) return false;
        rules.push_back(std::move(rule));
    }
    return true;
}

// Halves round away from zero. Callers cap the value first, since llround has no defined result
// outside the 64-bit range.
int64_t roundHalfAway(double value) { return static_cast<int64_t>(std::llround(value)); }

int64_t saturate(int64_t v) { return v < 0 ? 0 : (v > kMaxCount ? kMaxCount : v); }
}  // namespace

int64_t usdToMicroUSD(double usd) {
    // Written as a negated comparison so that NaN gives 0 along with zero and negative amounts.
    if (!(usd > 0)) return 0;
    // Capping before the multiplication keeps the product within 64 bits. Below the cap, 1.5
    // dollars becomes 1500000.
    if (std::isinf(usd) || usd >= kMaxUSD) return kMaxMicroUSD;
    return roundHalfAway(usd * 1000000.0);
}

int64_t multiplyMicroUSD(int64_t micro, double factor) {
    if (micro <= 0 || !(factor > 0)) return 0;
    double product = static_cast<double>(micro) * factor;
    // The bound is kMaxUSD in micro-dollars, so a large multiplier saturates at the same ceiling
    // as the dollar conversion.
    if (std::isinf(product) || product >= 9.99999999999e17) return kMaxMicroUSD;
    return roundHalfAway(product);
}

double microUSDToUSD(int64_t micro) { return micro > 0 ? static_cast<double>(micro) / 1000000.0 : 0; }

void validateUSD(std::string_view label, double usd) {
    if (std::isnan(usd) || std::isinf(usd) || usd < 0) throw Error(std::string(label) + "不能为负数、NaN 或无穷大");
    // Exactly kMaxUSD is accepted.
    if (usd > kMaxUSD) throw Error(std::string(label) + "超过系统金额上限");
}

std::string normalizeModelPricingUnit(const ModelPricingRule& rule) {
    auto unit = toolkit::trimSpace(rule.tokenPriceUnit);
    if (!unit.empty()) {
        // A given unit wins over inference, but must match in case once trimmed.
        if (unit == kUnitPerToken || unit == kUnitPerMillion) return std::string(unit);
        throw Error(kMsgUnit);
    }
    // Per-image prices are left out because the token unit does not apply to them.
    const double tokenPrices[] = {rule.inputPricePerMTokens,      rule.outputPricePerMTokens,
                                  rule.cacheReadPricePerMTokens,  rule.cacheWritePricePerMTokens,
                                  rule.inputImagePricePerMTokens, rule.outputImagePricePerMTokens};
    bool anyPositive = false;
    for (double price : tokenPrices) {
        if (!(price > 0)) continue;
        // One price above 0.0001 settles it: 0.00001 with 2 gives perMillion, while 0.000003 with
        // 0.000015 gives perToken. With no positive price the answer is perMillion.
        if (price > 0.0001) return std::string(kUnitPerMillion);
        anyPositive = true;
    }
    return std::string(anyPositive ? kUnitPerToken : kUnitPerMillion);
}

std::string formatPricingRule(const ModelPricingRule& rule) {
    std::string out = "{\"model\":";
    appendJsonString(out, rule.model);
    // An empty unit is omitted rather than written as empty text.
    if (!rule.tokenPriceUnit.empty()) {
        out += ",\"tokenPriceUnit\":";
        appendJsonString(out, rule.tokenPriceUnit);
    }
    for (const auto& price : kPrices) {
        out += ",\"";
        out += price.name;
        out += "\":";
        out += formatJsonNumber(rule.*price.member);
    }
    out += '}';
    return out;
}

std::string normalizeModelPricing(std::string_view text) {
    if (toolkit::trimSpace(text).empty()) return "[]";
    Json doc;
    try {
        doc = decodeStrictJSON(text);
    } catch (const Error&) {
        throw Error(kMsgPricingJson);
    }
    // A literal null is kept as such; the lenient reader turns it into an empty table, as it does
    // "[]".
    if (doc.is_null()) return "null";
    std::vector<ModelPricingRule> rules;
    if (!readRules(doc, true, rules)) throw Error(kMsgPricingJson);
    std::unordered_set<std::string> seen;
    std::string out = "[";
    for (auto& rule : rules) {
        // Trimming comes before the duplicate check, so " a" and "a" count as the same model.
        rule.model = toolkit::trimSpace(rule.model);
        if (rule.model.empty()) throw Error("计价模型不能为空");
        if (!seen.insert(rule.model).second) throw Error("计价模型不能重复");
        for (const auto& price : kPrices) validateUSD("模型计价", rule.*price.member);
        // The inferred unit is written into the stored text, so later reads need not infer it
        // again.
        rule.tokenPriceUnit = normalizeModelPricingUnit(rule);
        if (out.size() > 1) out += ',';
        out += formatPricingRule(rule);
    }
    out += ']';
    return out;
}

ModelPricingTable parseModelPricing(std::string_view text) {
    ModelPricingTable table;
    Json doc = Json::parse(text, nullptr, false);
    if (doc.is_discarded()) return table;
    std::vector<ModelPricingRule> rules;
    // A type mismatch in one element empties the whole table, whereas a bad unit below drops only
    // its own rule.
    if (doc.is_null() || !readRules(doc, false, rules)) return table;
    for (auto& rule : rules) {
        try {
            rule.tokenPriceUnit = normalizeModelPricingUnit(rule);
        } catch (const Error&) {
            continue;
        }
        // Must follow the unit assignment, because billing reuses this text only when its unit is
        // the one applied. For a repeated model the later rule replaces the earlier one.
        rule.stored = formatPricingRule(rule);
        table[rule.model] = std::move(rule);
    }
    return table;
}

double effectiveCostMultiplier(double multiplier) {
    return (multiplier > 0 && std::isfinite(multiplier)) ? multiplier : 1.0;
}

BillingResult calculateModelBilling(const std::string& requestedModel, const std::string& upstreamModel,
                                    double channelCostMultiplier, const ModelPricingTable& pricing,
                                    const BillingUsage& usage) {
    double multiplier = effectiveCostMultiplier(channelCostMultiplier);
    const ModelPricingRule* rule = nullptr;
    // The upstream name is tried before the requested one, and "*" only when neither has a rule.
    // If "a" was mapped to "b", the price of "b" applies.
    for (const std::string* name : {&upstreamModel, &requestedModel}) {
        if (auto it = pricing.find(*name); it != pricing.end()) {
            rule = &it->second;
            break;
        }
    }
    if (!rule) {
        if (auto it = pricing.find("*"); it != pricing.end()) rule = &it->second;
    }
    if (!rule) {
        // Without a rule the call costs nothing and has no pricing model or snapshot, but still
        // reports its multiplier.
        BillingResult none;
        none.multiplier = multiplier;
        return none;
    }
    return calculatePricingRuleBilling(*rule, multiplier, usage);
}

BillingResult calculatePricingRuleBilling(const ModelPricingRule& rule, double multiplier, const BillingUsage& usage) {
    BillingResult result;
    std::string unit;
    try {
        unit = normalizeModelPricingUnit(rule);
    } catch (const Error&) {
        // A bad unit gives zero cost instead of an exception.
        result.multiplier = multiplier;
        return result;
    }
    multiplier = effectiveCostMultiplier(multiplier);
    // 2000 prompt tokens at 3 perMillion cost 0.006 dollars, or 6000 micro-dollars; at 0.000003
    // perToken they cost the same.
    double b = unit == kUnitPerMillion ? 1000000.0 : 1.0;
    auto d = [](int64_t v) { return static_cast<double>(v); };
    // Reasoning tokens have no term of their own in this sum.
    double sum = d(usage.promptTokens) * rule.inputPricePerMTokens / b;
    sum += d(usage.completionTokens) * rule.outputPricePerMTokens / b;
    sum += d(usage.cacheReadTokens) * rule.cacheReadPricePerMTokens / b;
    sum += d(usage.cacheWriteTokens) * rule.cacheWritePricePerMTokens / b;
    sum += d(usage.inputImages) * rule.inputImagePricePerImage;
    sum += d(usage.outputImages) * rule.outputImagePricePerImage;
    sum += d(usage.inputImageTokens) * rule.inputImagePricePerMTokens / b;
    sum += d(usage.outputImageTokens) * rule.outputImagePricePerMTokens / b;
    // Rounding the sum, not each part, keeps fractions of a micro-dollar from being lost term by
    // term.
    result.standardCostMicroUsd = usdToMicroUSD(sum);
    if (!rule.stored.empty() && unit == rule.tokenPriceUnit) {
        result.pricingSnapshot = rule.stored;
    } else {
        // The rule is copied so the snapshot names the unit actually applied while the caller's
        // rule stays unchanged.
        ModelPricingRule applied = rule;
        applied.tokenPriceUnit = unit;
        result.pricingSnapshot = formatPricingRule(applied);
    }
    // The multiplier works on the rounded standard cost: 6000 at 1.5 gives 9000.
    result.effectiveCostMicroUsd = multiplyMicroUSD(result.standardCostMicroUsd, multiplier);
    result.multiplier = multiplier;
    result.pricingModel = rule.model;
    return result;
}

BillingUsage normalizeBillingUsage(const BillingUsage& u) {
    // The values are positional and must follow the field order of BillingUsage.
    return {saturate(u.promptTokens),     saturate(u.completionTokens), saturate(u.reasoningTokens),
            saturate(u.cacheReadTokens),  saturate(u.cacheWriteTokens), saturate(u.inputImages),
            saturate(u.outputImages),     saturate(u.inputImageTokens), saturate(u.outputImageTokens)};
}

void applyBillingToLog(CallLog& log, const BillingResult& billing, const BillingUsage& usage) {
    BillingUsage u = normalizeBillingUsage(usage);
    log.PromptTokens = u.promptTokens;
    log.CompletionTokens = u.completionTokens;
    log.ReasoningTokens = u.reasoningTokens;
    log.CacheReadTokens = u.cacheReadTokens;
    log.CacheWriteTokens = u.cacheWriteTokens;
    log.InputImages = u.inputImages;
    log.OutputImages = u.outputImages;
    log.InputImageTokens = u.inputImageTokens;
    log.OutputImageTokens = u.outputImageTokens;
    int64_t total = 0;
    // Reasoning and image tokens are logged separately and not added to the total.
    for (int64_t addend : {u.promptTokens, u.completionTokens, u.cacheReadTokens, u.cacheWriteTokens}) {
        // Comparing with the room left avoids passing the ceiling: after 2000000000, an addend of
        // 200000000 exceeds the remaining 147483647, so the total becomes kMaxCount.
        if (addend > kMaxCount - total) {
            total = kMaxCount;
            break;
        }
        total += addend;
    }
    log.TotalTokens = total;
    log.StandardCostMicroUsd = billing.standardCostMicroUsd;
    log.CostMicroUsd = billing.effectiveCostMicroUsd;
    // Dollar fields are derived from the micro amounts so the two agree.
    log.StandardCost = microUSDToUSD(billing.standardCostMicroUsd);
    log.Cost = microUSDToUSD(billing.effectiveCostMicroUsd);
    log.CostMultiplier = billing.multiplier;
    log.PricingModel = billing.pricingModel;
    log.PricingSnapshot = billing.pricingSnapshot;
}

bool quotaExhausted(const AccessToken& token) {
    int64_t quota = token.QuotaMicroUsd;
    // The dollar amount counts only when the micro field is zero; the token itself is not changed.
    if (quota == 0 && token.QuotaAmount > 0) quota = usdToMicroUSD(token.QuotaAmount);
    int64_t used = token.UsedMicroUsd;
    if (used == 0 && token.UsedAmount > 0) used = usdToMicroUSD(token.UsedAmount);
    // A zero quota never runs out, and spend equal to the quota already exhausts it.
    return quota > 0 && used >= quota;
}

void syncAccessTokenAmounts(AccessToken& token) {
    // Micro amounts must be filled before the dollar fields are rewritten from them; in the other
    // order a token holding only 2.5 dollars would be reset to 0.
    if (token.QuotaMicroUsd == 0 && token.QuotaAmount > 0) token.QuotaMicroUsd = usdToMicroUSD(token.QuotaAmount);
    if (token.UsedMicroUsd == 0 && token.UsedAmount > 0) token.UsedMicroUsd = usdToMicroUSD(token.UsedAmount);
    token.QuotaAmount = microUSDToUSD(token.QuotaMicroUsd);
    token.UsedAmount = microUSDToUSD(token.UsedMicroUsd);
}

}  // namespace dv::ai
