/*
 * Pins the path from a price table's text to the amounts on a call log. normalizeModelPricing
 * checks the text strictly and rewrites it for storage, and parseModelPricing reads it leniently
 * into a table. The billing functions pick a rule from it and work out a cost in whole micro-USD,
 * which applyBillingToLog copies to the log with the bounded token counts. Quota checks and the
 * number format used in the stored text are covered as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/ai/service/json_util.h"
#include "app/ai/service/pricing.h"
#include "core/error.h"
#include "test_util.h"

namespace dv::ai {
namespace {

using dv::test::errorOf;

TEST(JsonNumber, ShortestForms) {
    // Numbers use the shortest digits that read back as the same double. Plain notation runs from
    // 0.000001 to below 1e21, and beyond that an exponent is used: 5e-7 and 1e+21. The sign plays
    // no part in the choice.
    const std::vector<std::pair<double, std::string>> cases = {
        {0, "0"},
        {10, "10"},
        {2.5, "2.5"},
        {0.000002, "0.000002"},
        {0.000001, "0.000001"},
        {5e-7, "5e-7"},
        {1.5e-7, "1.5e-7"},
        {1e-10, "1e-10"},
        {1.234e-20, "1.234e-20"},
        {0.1, "0.1"},
        {0.30000000000000004, "0.30000000000000004"},
        {999999999999, "999999999999"},
        {123456.789, "123456.789"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {-0.5, "-0.5"},
        {-5e-7, "-5e-7"},
        {0.0001, "0.0001"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(formatJsonNumber(value), text) << text;
}

TEST(Money, Conversions) {
    // Halves round up: 0.5 micro-USD becomes 1 and 1.5 becomes 2.
    EXPECT_EQ(usdToMicroUSD(0.0000005), 1);
    EXPECT_EQ(usdToMicroUSD(0.0000015), 2);
    EXPECT_EQ(usdToMicroUSD(0.0075), 7500);
    EXPECT_EQ(usdToMicroUSD(999999999999), kMaxMicroUSD);
    // Amounts too large for the limit, infinity included, stop at it instead of overflowing the
    // integer. Negative amounts and NaN become 0.
    EXPECT_EQ(usdToMicroUSD(1e300), kMaxMicroUSD);
    EXPECT_EQ(usdToMicroUSD(std::numeric_limits<double>::infinity()), kMaxMicroUSD);
    EXPECT_EQ(usdToMicroUSD(-1), 0);
    EXPECT_EQ(usdToMicroUSD(std::nan("")), 0);
    // A double cannot hold this product exactly and rounds it to 999999999999000064. The limit is
    // that rounded value, so writing it as the exact decimal product would break the equality.
    EXPECT_EQ(static_cast<int64_t>(999999999999.0 * 1e6), kMaxMicroUSD);
    EXPECT_EQ(multiplyMicroUSD(3, 0.5), 2);
    // 2.5 becomes 3; rounding halves to the even number would give 2.
    EXPECT_EQ(multiplyMicroUSD(5, 0.5), 3);
    EXPECT_EQ(multiplyMicroUSD(7500, 0), 0);
    EXPECT_EQ(multiplyMicroUSD(7500, 1.5), 11250);
    EXPECT_EQ(multiplyMicroUSD(-3, 2), 0);
    EXPECT_EQ(multiplyMicroUSD(3, std::nan("")), 0);
    EXPECT_EQ(multiplyMicroUSD(kMaxMicroUSD, 1000), kMaxMicroUSD);
    EXPECT_EQ(multiplyMicroUSD(1, std::numeric_limits<double>::infinity()), kMaxMicroUSD);
    EXPECT_DOUBLE_EQ(microUSDToUSD(7500), 0.0075);
    EXPECT_EQ(microUSDToUSD(-1), 0);

    // Validation throws where the conversions above clamp. The limit itself is accepted, and the
    // first argument opens the message.
    EXPECT_NO_THROW(validateUSD("额度", 999999999999));
    EXPECT_EQ(errorOf([] { validateUSD("额度", 999999999999.01); }), "额度超过系统金额上限");
    EXPECT_EQ(errorOf([] { validateUSD("额度", -0.01); }), "额度不能为负数、NaN 或无穷大");
    EXPECT_EQ(errorOf([] { validateUSD("额度", std::nan("")); }), "额度不能为负数、NaN 或无穷大");
    EXPECT_EQ(errorOf([] { validateUSD("额度", std::numeric_limits<double>::infinity()); }),
              "额度不能为负数、NaN 或无穷大");
}

TEST(Pricing, UnitInference) {
    auto unit = [](ModelPricingRule r) { return normalizeModelPricingUnit(r); };
    ModelPricingRule r;
    // With no unit given, the prices decide: token prices up to and including 0.0001 are read as
    // per token, and one price above that, such as 0.00011 below, turns the whole rule to per
    // million.
    r.inputPricePerMTokens = 0.0001;
    r.outputPricePerMTokens = 0.0001;
    EXPECT_EQ(unit(r), "perToken");
    r.cacheWritePricePerMTokens = 0.00011;
    EXPECT_EQ(unit(r), "perMillion");
    ModelPricingRule images;
    // A price per image says nothing about the token unit, so a rule with no token price falls
    // back to per million.
    images.inputImagePricePerImage = 0.00001;
    EXPECT_EQ(unit(images), "perMillion");
    EXPECT_EQ(unit(ModelPricingRule{}), "perMillion");
    ModelPricingRule negative;
    // Negative prices are passed over in the inference, leaving 0.00005 to decide.
    negative.inputPricePerMTokens = -1;
    negative.outputPricePerMTokens = 0.00005;
    EXPECT_EQ(unit(negative), "perToken");
    // The spelling must match in letter case; only surrounding spaces are forgiven.
    for (std::string bad : {"pertoken", "per_token", "PerMillion"}) {
        ModelPricingRule b;
        b.tokenPriceUnit = bad;
        EXPECT_EQ(errorOf([&] { unit(b); }), "Token 计价单位无效") << bad;
    }
    ModelPricingRule spaced;
    spaced.tokenPriceUnit = " perToken ";
    EXPECT_EQ(unit(spaced), "perToken");
}

TEST(Pricing, NormalizeStoredForm) {
    EXPECT_EQ(normalizeModelPricing("   "), "[]");
    EXPECT_EQ(normalizeModelPricing("[]"), "[]");
    // A JSON null is kept as it is and not turned into an empty list.
    EXPECT_EQ(normalizeModelPricing("null"), "null");
    // The stored form trims the name, writes the unit outright and lists every price, with 0 for
    // those not given. 2.5 is above 0.0001, so the unit is per million.
    EXPECT_EQ(normalizeModelPricing(R"([{"model":" gpt-4o ","inputPricePerMTokens":2.5,"outputPricePerMTokens":10}])"),
              R"([{"model":"gpt-4o","tokenPriceUnit":"perMillion","inputPricePerMTokens":2.5,)"
              R"("outputPricePerMTokens":10,"cacheReadPricePerMTokens":0,"cacheWritePricePerMTokens":0,)"
              R"("inputImagePricePerImage":0,"outputImagePricePerImage":0,"inputImagePricePerMTokens":0,)"
              R"("outputImagePricePerMTokens":0}])");
    // Member names are matched without regard to case and stored in their standard spelling.
    EXPECT_EQ(normalizeModelPricing(R"([{"MODEL":"m","inputPricePerMTokens":0.000002,"outputPricePerMTokens":5e-7}])"),
              R"([{"model":"m","tokenPriceUnit":"perToken","inputPricePerMTokens":0.000002,)"
              R"("outputPricePerMTokens":5e-7,"cacheReadPricePerMTokens":0,"cacheWritePricePerMTokens":0,)"
              R"("inputImagePricePerImage":0,"outputImagePricePerImage":0,"inputImagePricePerMTokens":0,)"
              R"("outputImagePricePerMTokens":0}])");
    // A given unit is kept without its spaces; with no prices, inference would have chosen per
    // million.
    EXPECT_EQ(normalizeModelPricing(R"( [{"model":"a","tokenPriceUnit":" perToken "}] )" "\n"),
              R"([{"model":"a","tokenPriceUnit":"perToken","inputPricePerMTokens":0,"outputPricePerMTokens":0,)"
              R"("cacheReadPricePerMTokens":0,"cacheWritePricePerMTokens":0,"inputImagePricePerImage":0,)"
              R"("outputImagePricePerImage":0,"inputImagePricePerMTokens":0,"outputImagePricePerMTokens":0}])");

    // The whole text is refused for one bad row. Unknown members, quoted numbers and trailing
    // content count as invalid JSON. A null row is read as a rule without a name, so it fails on
    // the model, and " a" repeats "a" because names are compared after trimming.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"{", "模型计价配置不是有效 JSON"},
        {R"({"model":"a"})", "模型计价配置不是有效 JSON"},
        {R"([{"model":"a","extra":1}])", "模型计价配置不是有效 JSON"},
        {R"([{"model":"a","inputPricePerMTokens":"1"}])", "模型计价配置不是有效 JSON"},
        {R"([{"model":1}])", "模型计价配置不是有效 JSON"},
        {R"([] [])", "模型计价配置不是有效 JSON"},
        {R"([1])", "模型计价配置不是有效 JSON"},
        {R"([{"model":"  "}])", "计价模型不能为空"},
        {R"([null])", "计价模型不能为空"},
        {R"([{"model":"a"},{"model":" a"}])", "计价模型不能重复"},
        {R"([{"model":"a","outputImagePricePerImage":-1}])", "模型计价不能为负数、NaN 或无穷大"},
        {R"([{"model":"a","inputPricePerMTokens":1000000000000}])", "模型计价超过系统金额上限"},
        {R"([{"model":"a","tokenPriceUnit":"per_token"}])", "Token 计价单位无效"},
    };
    for (const auto& [text, msg] : refused) EXPECT_EQ(errorOf([&] { normalizeModelPricing(text); }), msg) << text;
    // Distinct in letter case is distinct.
    EXPECT_NO_THROW(normalizeModelPricing(R"([{"model":"a"},{"model":"A"}])"));
}

TEST(Pricing, LenientParse) {
    // Unknown members are ignored and the row with a bad unit is dropped, leaving "a" and " spaced
    // ". Names are not trimmed here, unlike in normalizeModelPricing.
    auto table = parseModelPricing(
        R"([{"model":"a","unknown":true,"inputPricePerMTokens":1},{"model":"bad","tokenPriceUnit":"x"},)"
        R"({"model":"a","outputPricePerMTokens":2},{"model":" spaced "}])");
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(table.at("a").outputPricePerMTokens, 2);
    // The later row for "a" replaces the earlier one entirely, so the input price of 1 does not
    // survive.
    EXPECT_EQ(table.at("a").inputPricePerMTokens, 0);
    EXPECT_EQ(table.at("a").tokenPriceUnit, "perMillion");
    EXPECT_TRUE(table.count(" spaced "));
    EXPECT_TRUE(parseModelPricing("not json").empty());
    EXPECT_TRUE(parseModelPricing("null").empty());
    EXPECT_TRUE(parseModelPricing("").empty());
    EXPECT_TRUE(parseModelPricing(R"([{"model":"a","inputPricePerMTokens":"1"}])").empty());
}

BillingUsage usage(int64_t prompt, int64_t completion) {
    BillingUsage u;
    u.promptTokens = prompt;
    u.completionTokens = completion;
    return u;
}

TEST(Billing, Vectors) {
    auto perMillion = parseModelPricing(
        R"([{"model":"m","tokenPriceUnit":"perMillion","inputPricePerMTokens":2.5,"outputPricePerMTokens":10}])");
    // A price in USD per million tokens equals micro-USD per token: 1000 x 2.5 + 500 x 10 = 7500.
    auto r = calculateModelBilling("m", "m", 1, perMillion, usage(1000, 500));
    EXPECT_EQ(r.standardCostMicroUsd, 7500);
    EXPECT_EQ(r.effectiveCostMicroUsd, 7500);
    // The multiplier changes only the effective cost: 7500 x 1.5 = 11250. The standard cost stays
    // at list price.
    r = calculateModelBilling("m", "m", 1.5, perMillion, usage(1000, 500));
    EXPECT_EQ(r.effectiveCostMicroUsd, 11250);
    EXPECT_EQ(r.multiplier, 1.5);
    EXPECT_EQ(r.pricingModel, "m");

    auto stored = normalizeModelPricing(R"([{"model":"t","inputPricePerMTokens":0.000002,"outputPricePerMTokens":0.000008}])");
    // The inferred unit is saved with the rule, so reading it back does not depend on inferring it
    // again.
    EXPECT_NE(stored.find(R"("tokenPriceUnit":"perToken")"), std::string::npos);
    // Per token, 1000 x 0.000002 + 500 x 0.000008 = 0.006 USD, or 6000 micro-USD. A multiplier of
    // 0 is treated as 1 and does not make the call free.
    r = calculateModelBilling("t", "t", 0, parseModelPricing(stored), usage(1000, 500));
    EXPECT_EQ(r.standardCostMicroUsd, 6000);
    EXPECT_EQ(r.multiplier, 1);

    // A table's rule is recorded as the same rule priced on its own: in the
    // stored form, with the unit it was given or the one its prices imply.
    struct Given {
        const char* text;
        const char* unit;
        double price;
    };
    for (const Given& g : {Given{R"([{"model":"i","inputPricePerMTokens":0.000002}])", "", 0.000002},
                           Given{R"([{"model":"i","tokenPriceUnit":" perMillion ","inputPricePerMTokens":3}])", " perMillion ", 3}}) {
        ModelPricingRule alone;
        alone.model = "i";
        alone.tokenPriceUnit = g.unit;
        alone.inputPricePerMTokens = g.price;
        EXPECT_EQ(calculateModelBilling("i", "i", 1, parseModelPricing(g.text), usage(10, 0)).pricingSnapshot,
                  calculatePricingRuleBilling(alone, 1, usage(10, 0)).pricingSnapshot)
            << g.text;
    }

    // Upstream name first, then the requested name, then "*".
    auto table = parseModelPricing(
        R"([{"model":"gpt-4o","inputPricePerMTokens":1},{"model":"*","inputPricePerMTokens":3}])");
    // The upstream name gpt-4o-2024 has no row in this table, so the requested name is tried next.
    EXPECT_EQ(calculateModelBilling("gpt-4o", "gpt-4o-2024", 1, table, usage(1000000, 0)).pricingModel, "gpt-4o");
    EXPECT_EQ(calculateModelBilling("other", "other-up", 1, table, usage(1000000, 0)).pricingModel, "*");
    table = parseModelPricing(R"([{"model":"gpt-4o","inputPricePerMTokens":1},)"
                              R"({"model":"gpt-4o-2024","inputPricePerMTokens":2}])");
    // Now both names have a row and the upstream one wins: a million tokens at 2 USD per million
    // cost 2000000 micro-USD.
    r = calculateModelBilling("gpt-4o", "gpt-4o-2024", 1, table, usage(1000000, 0));
    EXPECT_EQ(r.pricingModel, "gpt-4o-2024");
    EXPECT_EQ(r.standardCostMicroUsd, 2000000);

    // No rule: nothing charged, the multiplier still recorded.
    for (const auto& text : {std::string("[]"), std::string("garbage")}) {
        r = calculateModelBilling("x", "x", 2, parseModelPricing(text), usage(10, 10));
        EXPECT_EQ(r.standardCostMicroUsd, 0);
        EXPECT_EQ(r.effectiveCostMicroUsd, 0);
        EXPECT_EQ(r.multiplier, 2);
        EXPECT_EQ(r.pricingModel, "");
        EXPECT_EQ(r.pricingSnapshot, "");
    }
    // A negative multiplier is recorded as 1, even with no rule to apply it to.
    r = calculateModelBilling("x", "x", -1, {}, usage(10, 10));
    EXPECT_EQ(r.multiplier, 1);

    // Reasoning tokens are never charged; zero usage still names the rule.
    BillingUsage reasoning = usage(0, 0);
    reasoning.reasoningTokens = 1000000;
    r = calculateModelBilling("m", "m", 1, perMillion, reasoning);
    EXPECT_EQ(r.standardCostMicroUsd, 0);
    EXPECT_EQ(r.pricingModel, "m");
    // The snapshot holds the rule's own text, so a log keeps the prices it was billed at even if
    // the table changes later.
    EXPECT_EQ(r.pricingSnapshot, formatPricingRule(perMillion.at("m")));

    // Images are priced per image whatever the unit.
    ModelPricingRule img;
    img.model = "img";
    img.tokenPriceUnit = "perMillion";
    img.inputImagePricePerImage = 0.01;
    img.outputImagePricePerImage = 0.04;
    img.inputImagePricePerMTokens = 5;
    BillingUsage iu;
    iu.inputImages = 2;
    iu.outputImages = 1;
    iu.inputImageTokens = 1000;
    // 2 x 0.01 + 1 x 0.04 = 0.06 USD for the images, plus 1000 image tokens at 5 USD per million,
    // which is 5000 micro-USD.
    EXPECT_EQ(calculatePricingRuleBilling(img, 1, iu).standardCostMicroUsd, 60000 + 5000);
    // A unit that cannot be read bills nothing instead of throwing, and the multiplier is still
    // recorded.
    img.tokenPriceUnit = "bogus";
    r = calculatePricingRuleBilling(img, 3, iu);
    EXPECT_EQ(r.standardCostMicroUsd, 0);
    EXPECT_EQ(r.multiplier, 3);
}

TEST(Billing, ApplyToLogAndUsageBounds) {
    BillingUsage u;
    // Each count fits in 32 bits but their sum, 4000000000, does not, so the total has to be
    // capped separately.
    u.promptTokens = 2000000000;
    u.completionTokens = 2000000000;
    u.reasoningTokens = -5;
    u.cacheReadTokens = 5000000000LL;
    u.outputImageTokens = 7;
    auto bounded = normalizeBillingUsage(u);
    // Negative counts become 0 and larger ones stop at 2147483647, the greatest signed 32-bit
    // value.
    EXPECT_EQ(bounded.reasoningTokens, 0);
    EXPECT_EQ(bounded.cacheReadTokens, 2147483647);
    CallLog log;
    BillingResult billing;
    billing.standardCostMicroUsd = 7500;
    billing.effectiveCostMicroUsd = 11250;
    billing.multiplier = 1.5;
    billing.pricingModel = "m";
    billing.pricingSnapshot = "{}";
    // Takes the raw usage, not the bounded copy, to show that the counts are bounded on the way
    // into the log.
    applyBillingToLog(log, billing, u);
    EXPECT_EQ(log.TotalTokens, 2147483647);
    EXPECT_EQ(log.PromptTokens, 2000000000);
    EXPECT_EQ(log.ReasoningTokens, 0);
    EXPECT_EQ(log.OutputImageTokens, 7);
    // The USD fields are derived from the micro-USD results: 7500 gives 0.0075.
    EXPECT_DOUBLE_EQ(log.StandardCost, 0.0075);
    EXPECT_DOUBLE_EQ(log.Cost, 0.01125);
    EXPECT_EQ(log.CostMicroUsd, 11250);
    EXPECT_EQ(log.CostMultiplier, 1.5);
    EXPECT_EQ(log.PricingModel, "m");

    BillingUsage small;
    small.promptTokens = 10;
    small.completionTokens = 5;
    small.cacheReadTokens = 2;
    small.cacheWriteTokens = 1;
    small.reasoningTokens = 100;
    small.inputImageTokens = 100;
    applyBillingToLog(log, {}, small);
    // 10 + 5 + 2 + 1: prompt, completion and both cache counts. Reasoning and image tokens stay
    // out of the total. The log is reused, so this also shows that the earlier total is replaced
    // and not added to.
    EXPECT_EQ(log.TotalTokens, 18);
}

TEST(Billing, QuotaAndAmounts) {
    AccessToken t;
    t.QuotaAmount = 5;
    // 5 USD is 5000000 micro-USD. Reaching the quota already exhausts it, and one micro-USD less
    // does not.
    t.UsedMicroUsd = 5000000;
    EXPECT_TRUE(quotaExhausted(t));
    t.UsedMicroUsd = 4999999;
    EXPECT_FALSE(quotaExhausted(t));
    // A key without a quota is unlimited, not used up at zero.
    EXPECT_FALSE(quotaExhausted(AccessToken{}));
    AccessToken used;
    // Each side is given in the other unit this time: with the micro-USD use at 0, the 0.0001 USD
    // is converted to 100 and meets the quota.
    used.QuotaMicroUsd = 100;
    used.UsedAmount = 0.0001;
    EXPECT_TRUE(quotaExhausted(used));

    AccessToken s;
    s.QuotaAmount = 1.5;
    s.UsedAmount = 9;  // ignored: the micro value is authoritative
    s.UsedMicroUsd = 250000;
    // The two pairs sync in opposite directions: the quota goes from USD to micro-USD, 1.5 to
    // 1500000, and the use from micro-USD to USD, 250000 to 0.25.
    syncAccessTokenAmounts(s);
    EXPECT_EQ(s.QuotaMicroUsd, 1500000);
    EXPECT_DOUBLE_EQ(s.QuotaAmount, 1.5);
    EXPECT_DOUBLE_EQ(s.UsedAmount, 0.25);
}

}  // namespace
}  // namespace dv::ai
