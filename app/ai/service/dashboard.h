#pragma once
// The dashboard summary: resource counts and the call figures of a range of
// whole local days.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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
    int64_t cacheTokens = 0;
    int64_t totalTokens = 0;
};

struct GatewayChannelStatistic {
    int64_t channelId = 0;
    std::string channelName;
    int64_t callCount = 0;
    int64_t successCount = 0;
    double successRate = 0;
    int64_t tokenCount = 0;
    double cost = 0;
    int64_t avgLatencyMs = 0;
};

struct GatewaySummary {
    std::vector<GatewayModelDistribution> modelDistribution;
    std::vector<GatewayTokenTrend> tokenTrend;
    std::vector<GatewayChannelStatistic> channelStatistics;
    int64_t providerCount = 0, channelCount = 0, tokenCount = 0, proxyCount = 0;
    int64_t callCount = 0, successCount = 0, errorCount = 0;
    int64_t totalTokens = 0, promptTokens = 0, completionTokens = 0, reasoningTokens = 0, cacheReadTokens = 0,
            cacheWriteTokens = 0;
    double standardCost = 0, totalCost = 0;
};

void to_json(nlohmann::json& j, const GatewayModelDistribution& v);
void to_json(nlohmann::json& j, const GatewayTokenTrend& v);
void to_json(nlohmann::json& j, const GatewayChannelStatistic& v);
void to_json(nlohmann::json& j, const GatewaySummary& v);

struct GatewaySummaryParams {
    int64_t StartAt = 0;
    int64_t EndAt = 0;
};

// Local midnight of the calendar date of `unixMs` (server time zone).
int64_t startOfLocalDay(int64_t unixMs);
// Local midnight `days` calendar days after that of `unixMs` (negative: before).
int64_t addLocalDays(int64_t unixMs, int days);
// The local calendar date of `unixMs` as YYYY-MM-DD.
std::string localDate(int64_t unixMs);
// Calendar days from the date of `fromMs` to the date of `toMs`, both counted.
int localDaysInclusive(int64_t fromMs, int64_t toMs);

inline constexpr int kMaxSummaryDays = 90;

// [start, end] in Unix ms: whole local days, the last 7 by default; throws
// "结束时间不能早于开始时间" or "概览统计时间范围不能超过 90 天".
std::pair<int64_t, int64_t> normalizeGatewaySummaryRange(const GatewaySummaryParams& p, int64_t nowMs);

// The local-midnight boundaries of the days from the date of `startMs` to
// the date of `endMs`: days + 1 values, the last the midnight after `endMs`.
std::vector<int64_t> localDayBoundaries(int64_t startMs, int64_t endMs);

}  // namespace dv::ai
