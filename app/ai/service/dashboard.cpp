#include "app/ai/service/dashboard.h"

#include <ctime>

#include "core/error.h"

namespace dv::ai {

namespace {

std::tm localTm(int64_t unixMs) {
    std::time_t secs = static_cast<std::time_t>(unixMs >= 0 ? unixMs / 1000 : (unixMs - 999) / 1000);
    std::tm tm{};
    localtime_r(&secs, &tm);
    return tm;
}

// Local midnight of a calendar date; mktime normalises a day past the end of
// the month and works out whether daylight saving applies on that date.
int64_t midnight(int year, int month, int day) {
    std::tm tm{};
    tm.tm_year = year;
    tm.tm_mon = month;
    tm.tm_mday = day;
    tm.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&tm)) * 1000;
}

}  // namespace


int64_t startOfLocalDay(int64_t unixMs) {
    std::tm tm = localTm(unixMs);
    return midnight(tm.tm_year, tm.tm_mon, tm.tm_mday);
}

int64_t addLocalDays(int64_t unixMs, int days) {
    std::tm tm = localTm(unixMs);
    return midnight(tm.tm_year, tm.tm_mon, tm.tm_mday + days);
}

std::string localDate(int64_t unixMs) {
    std::tm tm = localTm(unixMs);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return buf;
}

int localDaysInclusive(int64_t fromMs, int64_t toMs) {
    std::tm a = localTm(fromMs), b = localTm(toMs);
    // Noon UTC of each date: whole days apart whatever the zone's offsets.
    auto dayNumber = [](const std::tm& t) {
        std::tm u{};
        u.tm_year = t.tm_year;
        u.tm_mon = t.tm_mon;
        u.tm_mday = t.tm_mday;
        u.tm_hour = 12;
        return static_cast<int64_t>(timegm(&u)) / 86400;
    };
    return static_cast<int>(dayNumber(b) - dayNumber(a)) + 1;
}

std::pair<int64_t, int64_t> normalizeGatewaySummaryRange(const GatewaySummaryParams& p, int64_t nowMs) {
    // A day ends 1 ms before the next local midnight, so days of 23 or 25
    // hours are whole days too.
    int64_t end = addLocalDays(nowMs, 1) - 1;
    int64_t start = addLocalDays(nowMs, -6);
    if (p.StartAt > 0) start = startOfLocalDay(p.StartAt);
    if (p.EndAt > 0) end = addLocalDays(p.EndAt, 1) - 1;
    if (end < start) throw Error("结束时间不能早于开始时间");
    if (localDaysInclusive(start, end) > kMaxSummaryDays) throw Error("概览统计时间范围不能超过 90 天");
    return {start, end};
}

std::vector<int64_t> localDayBoundaries(int64_t startMs, int64_t endMs) {
    int days = std::max(1, localDaysInclusive(startMs, endMs));
    std::vector<int64_t> out;
    out.reserve(days + 1);
    for (int i = 0; i <= days; ++i) out.push_back(addLocalDays(startMs, i));
    return out;
}

}  // namespace dv::ai
