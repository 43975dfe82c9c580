#pragma once
// The dashboard summary: resource counts and the call figures of a range of
// whole local days.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ai/model/response/dashboard_responses.h"

namespace dv::ai {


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
