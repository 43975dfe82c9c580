#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/ai/model/ai_models.h"

namespace dv::ai {

inline constexpr double kMaxUSD = 999999999999.0;
// The 64-bit value of the double nearest to 999999999999 x 1e6.
inline constexpr int64_t kMaxMicroUSD = 999999999999000064LL;

inline constexpr std::string_view kUnitPerToken = "perToken";
inline constexpr std::string_view kUnitPerMillion = "perMillion";

struct ModelPricingRule {
    std::string model;
    std::string tokenPriceUnit;
    double inputPricePerMTokens = 0;
    double outputPricePerMTokens = 0;
    double cacheReadPricePerMTokens = 0;
    double cacheWritePricePerMTokens = 0;
    double inputImagePricePerImage = 0;
    double outputImagePricePerImage = 0;
    double inputImagePricePerMTokens = 0;
    double outputImagePricePerMTokens = 0;
    // The rule's stored form (formatPricingRule), made once when a table is
    // read: every call it prices records it.
    std::string stored;
};

// Model name -> rule of one channel.
using ModelPricingTable = std::unordered_map<std::string, ModelPricingRule>;

struct BillingUsage {
    int64_t promptTokens = 0;
    int64_t completionTokens = 0;
    int64_t reasoningTokens = 0;
    int64_t cacheReadTokens = 0;
    int64_t cacheWriteTokens = 0;
    int64_t inputImages = 0;
    int64_t outputImages = 0;
    int64_t inputImageTokens = 0;
    int64_t outputImageTokens = 0;
};

struct BillingResult {
    int64_t standardCostMicroUsd = 0;
    int64_t effectiveCostMicroUsd = 0;
    double multiplier = 1;
    std::string pricingModel;
    std::string pricingSnapshot;
};

int64_t usdToMicroUSD(double usd);
int64_t multiplyMicroUSD(int64_t micro, double factor);
double microUSDToUSD(int64_t micro);
// Throws "<label>不能为负数、NaN 或无穷大" or "<label>超过系统金额上限".
void validateUSD(std::string_view label, double usd);

// "perToken" or "perMillion"; an empty unit is inferred from the prices.
// Throws "Token 计价单位无效".
std::string normalizeModelPricingUnit(const ModelPricingRule& rule);

// Strict reading for a channel save; returns the stored text.
std::string normalizeModelPricing(std::string_view text);
// Lenient reading for route loading: unreadable text prices nothing, rules
// with a bad unit are left out.
ModelPricingTable parseModelPricing(std::string_view text);

// One rule in the stored form (all ten fields, unit as given).
std::string formatPricingRule(const ModelPricingRule& rule);

// A channel multiplier that is not a positive finite number counts as 1.
double effectiveCostMultiplier(double multiplier);

BillingResult calculateModelBilling(const std::string& requestedModel, const std::string& upstreamModel,
                                    double channelCostMultiplier, const ModelPricingTable& pricing,
                                    const BillingUsage& usage);
BillingResult calculatePricingRuleBilling(const ModelPricingRule& rule, double multiplier, const BillingUsage& usage);

BillingUsage normalizeBillingUsage(const BillingUsage& usage);
void applyBillingToLog(CallLog& log, const BillingResult& billing, const BillingUsage& usage);

bool quotaExhausted(const AccessToken& token);
void syncAccessTokenAmounts(AccessToken& token);

}  // namespace dv::ai
