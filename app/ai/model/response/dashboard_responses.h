/*
 * Holds the figures of the dashboard as plain values, three kinds of rows nested in one summary.
 * Nothing here computes or checks a figure; whoever fills the records supplies sums, rates and
 * averages ready-made, and unset numbers stay 0. Each type has an ordered_json writer and an
 * inline nlohmann::json overload that goes through api::plainJson, so both JSON types accept it.
 */
#pragma once
// The dashboard summary's answer, members in the order it lists them: the
// three lists first, then the counts and sums.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/api/json.h"

namespace dv::ai {

struct GatewayModelDistribution {
    std::string model;
    int64_t callCount = 0;
    int64_t tokenCount = 0;
    double cost = 0;
};

struct GatewayTokenTrend {
    std::string date;  // local YYYY-MM-DD
    int64_t promptTokens = 0;
    int64_t completionTokens = 0;
    // A single figure here, where GatewaySummary keeps cache reads and cache writes apart.
    int64_t cacheTokens = 0;
    int64_t totalTokens = 0;
};

struct GatewayChannelStatistic {
    int64_t channelId = 0;
    std::string channelName;
    int64_t callCount = 0;
    int64_t successCount = 0;
    // Not derived from successCount and callCount here, so the filler must also settle the value
    // for a channel without calls.
    double successRate = 0;
    int64_t tokenCount = 0;
    double cost = 0;
    // Whole milliseconds; an average's fraction cannot be kept.
    int64_t avgLatencyMs = 0;
};

struct GatewaySummary {
    std::vector<GatewayModelDistribution> modelDistribution;
    std::vector<GatewayTokenTrend> tokenTrend;
    std::vector<GatewayChannelStatistic> channelStatistics;
    // This tokenCount is separate from totalTokens below, and both are written, so neither stands
    // in for the other.
    int64_t providerCount = 0, channelCount = 0, tokenCount = 0, proxyCount = 0;
    int64_t callCount = 0, successCount = 0, errorCount = 0;
    int64_t totalTokens = 0, promptTokens = 0, completionTokens = 0, reasoningTokens = 0, cacheReadTokens = 0,
            cacheWriteTokens = 0;
    double standardCost = 0, totalCost = 0;
};

void to_json(nlohmann::ordered_json& j, const GatewayModelDistribution& v);
inline void to_json(nlohmann::json& j, const GatewayModelDistribution& v) { api::plainJson(j, v); }
void to_json(nlohmann::ordered_json& j, const GatewayTokenTrend& v);
inline void to_json(nlohmann::json& j, const GatewayTokenTrend& v) { api::plainJson(j, v); }
void to_json(nlohmann::ordered_json& j, const GatewayChannelStatistic& v);
inline void to_json(nlohmann::json& j, const GatewayChannelStatistic& v) { api::plainJson(j, v); }
void to_json(nlohmann::ordered_json& j, const GatewaySummary& v);
inline void to_json(nlohmann::json& j, const GatewaySummary& v) { api::plainJson(j, v); }

}  // namespace dv::ai
