/*
 * Checks the figures drawn from stored call logs: totals per key and per model, paged log lists,
 * the dashboard summary, the local-day ranges beneath it and the JSON order of the rows. The
 * database cases store keys with addKey, build log rows with call, write them through
 * repo->CreateCallLogs and then query, so the rows must be in place before the query runs. The
 * range cases use no database. They hold a ZoneScope instead, because localMs turns calendar dates
 * into instants through the process's time zone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "app/ai/service/keys/call_log_service.h"
#include "app/ai/service/dashboard.h"
#include "app/ai/service/ai_service_group.h"
#include "keys_support.h"

namespace ai = dv::ai;
using dv::test::errorOf;

namespace {

// Runs a block with the process's local time zone set to `zone`.
class ZoneScope {
public:
    // The environment belongs to the whole process, so a scope must not overlap another thread's
    // use of local time.
    explicit ZoneScope(const char* zone) {
        // The old value is copied into a string before setenv runs, because the pointer from
        // getenv may no longer hold it afterwards.
        if (const char* old = std::getenv("TZ")) saved_ = old, had_ = true;
        setenv("TZ", zone, 1);
        // Makes the C library read the new TZ at once; changing the variable alone need not affect
        // conversions that follow.
        tzset();
    }
    // Puts the zone back even when a failed ASSERT leaves the test early, so later tests see the
    // zone they started with.
    ~ZoneScope() {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string saved_;
    // Keeps a TZ that was unset apart from one that was set but empty.
    bool had_ = false;
};

// Gives the Unix milliseconds of a local wall-clock time. A tm counts years from 1900 and months
// from 0, so 10 March 2026 becomes 126 and 2. With tm_isdst at -1, mktime works out itself whether
// summer time applies on that date, which the daylight saving cases depend on.
int64_t localMs(int y, int mo, int d, int h = 0, int mi = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi, tm.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&tm)) * 1000;
}

class KeysStats : public dv::test::KeysDbTest {
protected:
    // Builds on log, which supplies the request ID, time stamps and status code. An odd token
    // count gives its spare token to the completion side: 301 splits into 150 and 151.
    // StandardCost is half of Cost, so a sum over the wrong column would show. A success of 1 is a
    // good call and 2 a failed one.
    ai::CallLog call(int64_t key, int64_t at, const std::string& model, uint32_t success, int64_t tokens,
                     int64_t latency, int64_t channel = 0, double cost = 0) {
        auto l = log(key, at, success);
        l.Model = model;
        l.PromptTokens = tokens / 2;
        l.CompletionTokens = tokens - tokens / 2;
        l.TotalTokens = tokens;
        l.LatencyMs = latency;
        l.ChannelId = channel;
        l.Cost = cost;
        l.StandardCost = cost / 2;
        l.ClientIp = "10.0.0.9";
        return l;
    }
};

TEST_P(KeysStats, PerKeyAndPerModelFigures) {
    const int64_t a = addKey("sk-a", 1, 0, "alpha"), b = addKey("sk-b", 2, 0, "beta"), c = addKey("sk-c", 1, 0, "gamma");
    const int64_t gone = addKey("sk-d", 1, 0, "deleted");
    std::vector<ai::CallLog> logs = {
        call(a, 1000, "m1", 1, 100, 100), call(a, 2000, "m1", 1, 50, 301), call(a, 3000, "m1", 2, 0, 9),
        call(a, 3000, "m1", 2, 0, 9),     call(a, 3000, "m1", 2, 0, 9),    call(b, 1500, "m2", 1, 150, 40),
        call(gone, 1500, "m3", 1, 999, 1),
    };
    repo->CreateCallLogs(logs);
    // The key goes only after its call was logged. Were that call counted, the token total would
    // be 1299 instead of 300.
    db().deleteByIds<ai::AccessToken>({gone});

    auto s = service->Statistics(std::nullopt);
    EXPECT_EQ(s.tokenCount, 3);
    // Active here means having calls in the period, not having status 1: beta counts with status
    // 2, while gamma has no calls and does not.
    EXPECT_EQ(s.activeTokenCount, 2);
    EXPECT_EQ(s.callCount, 6);
    EXPECT_EQ(s.successCount, 3);
    EXPECT_EQ(s.failureCount, 3);
    // alpha has 100 + 50 and beta 150, a tie that leaves the order of the first two rows to their
    // names.
    EXPECT_EQ(s.totalTokens, 300);
    ASSERT_EQ(s.items.size(), 3u);
    // Equal totals by name; the key without calls last, with zeros.
    EXPECT_EQ(s.items[0].tokenName, "alpha");
    EXPECT_EQ(s.items[1].tokenName, "beta");
    EXPECT_EQ(s.items[2].tokenName, "gamma");
    EXPECT_EQ(s.items[2].lastUsedAt, 0);
    EXPECT_EQ(s.items[0].lastUsedAt, 3000);
    ASSERT_EQ(s.modelStatistics.size(), 2u);  // the deleted key's model is not counted
    EXPECT_EQ(s.modelStatistics[0].model, "m1");
    // Only successful calls enter the average: (100 + 301) / 2 gives 200 as a whole number. The
    // three failures at 9 ms would pull it down to about 85.
    EXPECT_EQ(s.modelStatistics[0].avgLatencyMs, 200);
    EXPECT_EQ(s.modelStatistics[0].usage.failureCount, 3);

    ai::AccessTokenStatisticsParams p;
    p.startAt = 2000, p.endAt = 3000;  // both ends inclusive
    s = service->Statistics(p);
    // One call at 2000 and three at 3000; the calls at 1000 and 1500 fall outside.
    EXPECT_EQ(s.callCount, 4);
    EXPECT_EQ(s.activeTokenCount, 1);
    // Zero at both ends lifts the range, as the call count of 6 below confirms. The keyword is
    // trimmed and matched without regard to case, so " ALP " finds alpha.
    p.startAt = 0, p.endAt = 0, p.keyword = " ALP ";
    EXPECT_EQ(service->Statistics(p).total, 1);
    p.keyword.clear();
    // A page past the end has no rows, yet the total and the sums still cover all three keys.
    p.page.Page = 9, p.page.PageSize = 2;
    s = service->Statistics(p);
    EXPECT_TRUE(s.items.empty());
    EXPECT_EQ(s.total, 3);
    EXPECT_EQ(s.callCount, 6);
    auto j = nlohmann::json(s);
    // An empty page must still be written as an array, not as null.
    EXPECT_TRUE(j["items"].is_array());

    // A key-holder request: exactly its own key and its own models.
    ai::AccessTokenStatisticsParams own;
    own.accessTokenId = b, own.page.Page = 1, own.page.PageSize = 1;
    s = service->Statistics(own);
    ASSERT_EQ(s.items.size(), 1u);
    EXPECT_EQ(s.items[0].tokenId, b);
    ASSERT_EQ(s.modelStatistics.size(), 1u);
    EXPECT_EQ(s.modelStatistics[0].model, "m2");

    p = {};
    // The end is still 0, which counts as not given, so the missing partner is reported and not a
    // reversed range.
    p.startAt = 5;
    EXPECT_EQ(errorOf([&] { service->Statistics(p); }), "统计开始时间和结束时间必须同时提供");
    p.endAt = 4;
    EXPECT_EQ(errorOf([&] { service->Statistics(p); }), "统计结束时间不能早于开始时间");
    // -1 to 4 is in order and has both ends, which leaves the sign as the only thing to refuse.
    p.startAt = -1;
    EXPECT_EQ(errorOf([&] { service->Statistics(p); }), "统计时间不能为负数");
    (void)c;
}

TEST_P(KeysStats, CallLogListsAndTheKeyHolderForm) {
    const int64_t a = addKey("sk-a"), b = addKey("sk-b");
    std::vector<ai::CallLog> logs = {call(a, 1000, "gpt-4o", 1, 10, 1), call(a, 2000, "gpt-4o-mini", 2, 0, 1),
                                     call(b, 3000, "claude", 1, 10, 1)};
    repo->CreateCallLogs(logs);
    ai::CallLogService svc;
    auto all = svc.Page(std::nullopt);
    EXPECT_EQ(all.Total, 3);
    EXPECT_EQ(all.Records.front().CreatedAt, 3000);
    ai::CallLogPageParams p;
    p.keyword = "  mini ";
    EXPECT_EQ(svc.Page(p).Total, 1);
    p = {};
    // Unlike the keyword, the model filter is not trimmed: the leading space makes it match
    // nothing.
    p.model = " gpt";
    EXPECT_EQ(svc.Page(p).Total, 0);
    p.model = "gpt";
    // Two models contain "gpt", but only gpt-4o-mini has a failed call.
    p.success = 2;
    EXPECT_EQ(svc.Page(p).Total, 1);
    p = {};
    // Here one end may be given alone, unlike in Statistics, and it is inclusive: the calls at
    // 1000 and 2000 count.
    p.endAt = 2000;
    EXPECT_EQ(svc.Page(p).Total, 2);
    // Out-of-range paging is corrected, not refused: the size is cut to 1000 and page 0 becomes 1.
    p.page.PageSize = 5000, p.page.Page = 0;
    auto big = svc.Page(p);
    EXPECT_EQ(big.PageSize, 1000);
    EXPECT_EQ(big.Page, 1);
    // The end of 2000 is still set from above, so this start reverses the range.
    p.startAt = 3000;
    EXPECT_EQ(errorOf([&] { svc.Page(p); }), "调用日志结束时间不能早于开始时间");
    p = {};
    p.success = 3;
    EXPECT_EQ(errorOf([&] { svc.Page(p); }), "调用结果状态仅支持成功或失败");

    p = {};
    p.accessTokenId = a;
    auto mine = svc.PageForAccessToken(p);
    ASSERT_EQ(mine.Total, 2);
    const auto& r = mine.Records.front();
    for (const char* hidden : {"clientIp", "channelId", "providerId", "pricingSnapshot", "standardCost",
                               "costMicroUsd", "accessTokenId", "createdBy"})
        EXPECT_FALSE(r.contains(hidden)) << hidden;
    // Shows that the record has content, without which the absence checks above would prove
    // nothing.
    EXPECT_TRUE(r.contains("id"));
    EXPECT_EQ(nlohmann::json(all.Records.front()).value("clientIp", ""), "10.0.0.9");
}

TEST_P(KeysStats, DashboardFigures) {
    ai::Channel kept, removed;
    kept.Name = "kept";
    removed.Name = "removed";
    db().create(kept);
    db().create(removed);
    db().deleteByIds<ai::Channel>({removed.ID});
    const int64_t missing = 777;
    const int64_t key = addKey("sk-x");
    // One reading of the clock for the rows and the range: two would fall on
    // either side of a midnight now and then.
    const int64_t now = dv::toolkit::getNowUnixMilli();
    // 01:00 two days ago. The extra hour keeps the row on that date even if a day in between has
    // 23 hours: 48 hours back then lands on 23:00 of the day before.
    const int64_t day1 = ai::startOfLocalDay(now) - 86400000LL * 2 + 3600000;
    const int64_t day3 = ai::startOfLocalDay(now) + 3600000;
    std::vector<ai::CallLog> logs = {
        call(key, day1, "m1", 1, 100, 100, kept.ID, 0.5), call(key, day1, "m1", 1, 300, 301, kept.ID, 0.5),
        call(key, day1, "m1", 2, 40, 7, kept.ID, 0),      call(key, day3, "m2", 1, 1000, 10, removed.ID, 1),
        call(key, day3, "", 1, 5, 10, missing, 0),        call(key, day3, "m3", 1, 1, 1, 0, 0),
    };
    repo->CreateCallLogs(logs);
    auto s = ai::gatewaySummary(*repo, {ai::addLocalDays(now, -6), now});  // the default range, of that reading
    EXPECT_EQ(s.callCount, 6);
    EXPECT_EQ(s.successCount, 5);
    EXPECT_EQ(s.errorCount, 1);
    // 100 + 300 + 40 + 1000 + 5 + 1, where 40 belongs to the failed call.
    EXPECT_EQ(s.totalTokens, 1446);  // failed calls count in the sums
    EXPECT_DOUBLE_EQ(s.totalCost, 2.0);
    EXPECT_EQ(s.tokenCount, 1);
    EXPECT_EQ(s.channelCount, 1);
    ASSERT_EQ(s.modelDistribution.size(), 3u);  // no empty model
    // Ordered by tokens, not calls: m2 has 1000 in one call, m1 has 400 in two.
    EXPECT_EQ(s.modelDistribution[0].model, "m2");
    EXPECT_EQ(s.modelDistribution[1].callCount, 2);  // m1's failed call left out
    ASSERT_EQ(s.tokenTrend.size(), 7u);
    // Index 6 is today, so 4 is two days ago. The trend leaves out the failed call's 40 tokens,
    // which the overall total includes.
    EXPECT_EQ(s.tokenTrend[4].totalTokens, 400);
    EXPECT_EQ(s.tokenTrend[6].totalTokens, 1006);
    EXPECT_EQ(s.tokenTrend[6].date, ai::localDate(day3));
    // The call with channel 0 gets no row. A deleted channel keeps its name here although
    // channelCount skips it, and an ID with no channel is shown as its digits.
    ASSERT_EQ(s.channelStatistics.size(), 3u);
    EXPECT_EQ(s.channelStatistics[0].channelName, "removed");
    EXPECT_EQ(s.channelStatistics[1].channelName, "kept");
    EXPECT_EQ(s.channelStatistics[1].callCount, 3);
    EXPECT_DOUBLE_EQ(s.channelStatistics[1].successRate, 2.0 / 3.0 * 100);
    // Calls and success rate include the failed call, while latency and tokens come from the two
    // good ones: (100 + 301) / 2 gives 200.
    EXPECT_EQ(s.channelStatistics[1].avgLatencyMs, 200);
    EXPECT_EQ(s.channelStatistics[1].tokenCount, 400);
    EXPECT_EQ(s.channelStatistics[2].channelName, "777");
    auto j = nlohmann::json(s);
    // IDs are written as strings, since a 64-bit value can exceed what a JavaScript number holds
    // exactly.
    EXPECT_EQ(j["channelStatistics"][1]["channelId"], std::to_string(kept.ID));
}

// GoogleTest runs a TEST_P case only through an instantiation of its suite.
DV_ALL_DATABASES(KeysStats);

TEST(KeysDashboardRange, DefaultAndExplicitRanges) {
    ZoneScope zone("Europe/Berlin");
    const int64_t now = localMs(2026, 3, 10, 15, 30);
    // With no range given, the result is seven whole days including today. The end is inclusive,
    // one millisecond before the next midnight.
    auto [s, e] = ai::normalizeGatewaySummaryRange({}, now);
    EXPECT_EQ(s, localMs(2026, 3, 4));
    EXPECT_EQ(e, localMs(2026, 3, 11) - 1);
    auto [s1, e1] = ai::normalizeGatewaySummaryRange({localMs(2026, 3, 5, 8), localMs(2026, 3, 5, 9)}, now);
    EXPECT_EQ(ai::localDayBoundaries(s1, e1).size(), 2u);  // one whole day
    EXPECT_EQ(e1 - s1, 86400000 - 1);
    EXPECT_EQ(errorOf([&] { ai::normalizeGatewaySummaryRange({localMs(2026, 3, 6), localMs(2026, 3, 5)}, now); }),
              "结束时间不能早于开始时间");
    // A start of 0 is not taken as 1970, which would break the 90-day limit instead. The default
    // start of 4 March fits this message, as it lies after 1 March.
    EXPECT_EQ(errorOf([&] { ai::normalizeGatewaySummaryRange({0, localMs(2026, 3, 1)}, now); }),
              "结束时间不能早于开始时间");
    // 1 January to 31 March: 90 days, accepted; one more is refused.
    EXPECT_NO_THROW(ai::normalizeGatewaySummaryRange({localMs(2026, 1, 1), localMs(2026, 3, 31, 23)}, now));
    // January to March has 31 + 28 + 31 = 90 days, so 1 April is day 91.
    EXPECT_EQ(errorOf([&] { ai::normalizeGatewaySummaryRange({localMs(2026, 1, 1), localMs(2026, 4, 1)}, now); }),
              "概览统计时间范围不能超过 90 天");
}

TEST(KeysDashboardRange, DaylightSavingDaysAreWholeDays) {
    ZoneScope zone("Europe/Berlin");
    // 29 March 2026 has 23 hours, 25 October 2026 has 25.
    auto spring = ai::localDayBoundaries(localMs(2026, 3, 29, 12), localMs(2026, 3, 29, 12));
    ASSERT_EQ(spring.size(), 2u);
    EXPECT_EQ(spring[1] - spring[0], 23 * 3600000LL);
    auto [s, e] = ai::normalizeGatewaySummaryRange({localMs(2026, 10, 25, 1), localMs(2026, 10, 25, 23)},
                                                   localMs(2026, 10, 26));
    // The end is inclusive, hence the + 1. Adding a fixed 24 hours to the start would end the day
    // an hour early.
    EXPECT_EQ(e - s + 1, 25 * 3600000LL);
    EXPECT_EQ(ai::localDate(e), "2026-10-25");
    // 90 days that include the 25-hour day are still 90 days.
    EXPECT_NO_THROW(ai::normalizeGatewaySummaryRange({localMs(2026, 8, 1), localMs(2026, 10, 29)},
                                                     localMs(2026, 11, 1)));
    auto days = ai::localDayBoundaries(localMs(2026, 10, 24), localMs(2026, 10, 26, 23));
    // Three days have four boundaries, the last being the midnight that closes the range. Stepping
    // 24 hours from the 25th would put days[2] at 23:00 on the same date.
    ASSERT_EQ(days.size(), 4u);
    EXPECT_EQ(ai::localDate(days[2]), "2026-10-26");
}

}  // namespace

// The statistics' rows write the usage sums between their own members, in
// the answer's order.
TEST(KeysStatisticsJson, UsageMembersInPlace) {
    // Each sum has its own value, so two swapped members would show in the text.
    ai::UsageTotals u{1, 2, 3, 4, 5, 6, 7, 8, 9};
    ai::AccessTokenStatisticRecord r{12, "k", 1, u, 99};
    // ordered_json keeps the order in which members are written; plain json sorts them by name and
    // could not show it.
    EXPECT_EQ(nlohmann::ordered_json(r).dump(),
              R"({"tokenId":"12","tokenName":"k","status":1,"callCount":1,"successCount":2,"failureCount":3,)"
              R"("promptTokens":4,"completionTokens":5,"reasoningTokens":6,"cacheReadTokens":7,"cacheWriteTokens":8,)"
              R"("totalTokens":9,"lastUsedAt":99})");
    ai::AccessTokenModelStatistic m{"m1", u, 0.5, 20, 99};
    EXPECT_EQ(nlohmann::ordered_json(m).dump(),
              R"({"model":"m1","callCount":1,"successCount":2,"failureCount":3,"promptTokens":4,"completionTokens":5,)"
              R"("reasoningTokens":6,"cacheReadTokens":7,"cacheWriteTokens":8,"totalTokens":9,"cost":0.5,)"
              R"("avgLatencyMs":20,"lastUsedAt":99})");
}
