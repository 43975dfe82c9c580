/*
 * Checks cron expressions and the scheduler that runs them. Two helpers turn local civil time into
 * a clock value and a clock value back into text, so a table case reads as expression, start and
 * expected next run. Parse errors are compared by their full text. The scheduler case runs real
 * threads against the clock. The daylight saving case changes the process's TZ variable and puts
 * it back, so its times have to be built after tzset.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>

#include "core/cron.h"
#include "core/error.h"

using dv::cron::Clock;
using dv::cron::Schedule;

namespace {
// Local civil time to a time point, and back as "YYYY-MM-DD HH:MM" (or "none").
Clock::time_point local(int y, int mo, int d, int h, int mi, int s = 0) {
    std::tm tm{};
    // The tm fields count years from 1900 and months from 0, so September 2026 is stored as 126
    // and 8.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // A negative value has mktime work out from the zone rules whether daylight saving applies; a
    // fixed 0 would put summer times an hour off in zones that have it.
    tm.tm_isdst = -1;
    return Clock::from_time_t(std::mktime(&tm));
}
std::string show(Clock::time_point t) {
    // The default time point is what next answers when no run will ever come, as for 31 April.
    if (t == Clock::time_point{}) return "none";
    std::time_t secs = Clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}
}  // namespace

TEST(Cron, NextRunTimes) {
    struct Case {
        const char* expr;
        Clock::time_point from;
        const char* next;
    } cases[] = {
        {"*/5 * * * *", local(2026, 9, 4, 17, 37, 18), "2026-09-04 17:40:00"},
        {"*/5 * * * *", local(2026, 9, 4, 17, 40, 0), "2026-09-04 17:45:00"},  // strictly after
        {"* * * * *", local(2026, 9, 4, 23, 59, 30), "2026-09-05 00:00:00"},
        {"0 0 * * *", local(2026, 12, 31, 12, 0), "2027-01-01 00:00:00"},
        {"30 2 1,15 * *", local(2026, 1, 1, 3, 0), "2026-01-15 02:30:00"},
        {"0 9-17/4 * * *", local(2026, 3, 2, 10, 0), "2026-03-02 13:00:00"},
        {"5/20 * * * *", local(2026, 3, 2, 10, 26), "2026-03-02 10:45:00"},  // 5-59/20
        {"0 0 * feb mon", local(2026, 1, 10, 0, 0), "2026-02-02 00:00:00"},
        {"0 0 * * SUN", local(2026, 9, 4, 0, 0), "2026-09-06 00:00:00"},
        {"0 0 29 2 *", local(2026, 3, 1, 0, 0), "2028-02-29 00:00:00"},
        // Both day fields restricted: either matches (the 13th or a Friday).
        {"0 0 13 * 5", local(2026, 9, 1, 0, 0), "2026-09-04 00:00:00"},
        {"0 0 13 * 5", local(2026, 9, 12, 0, 0), "2026-09-13 00:00:00"},
        // One day field a star: only the other decides.
        {"0 0 13 * *", local(2026, 9, 1, 0, 0), "2026-09-13 00:00:00"},
        {"0 0 * * 5", local(2026, 9, 5, 0, 0), "2026-09-11 00:00:00"},
        {"0 0 ? * 5", local(2026, 9, 5, 0, 0), "2026-09-11 00:00:00"},
        // A stepped star restricts.
        {"0 0 */10 * 1", local(2026, 9, 1, 0, 0), "2026-09-07 00:00:00"},
        {"0 0 31 4 *", local(2026, 1, 1, 0, 0), "none"},
        {"@hourly", local(2026, 9, 4, 17, 37), "2026-09-04 18:00:00"},
        {"@daily", local(2026, 9, 4, 17, 37), "2026-09-05 00:00:00"},
        {"@weekly", local(2026, 9, 4, 17, 37), "2026-09-06 00:00:00"},
        {"@monthly", local(2026, 9, 4, 17, 37), "2026-10-01 00:00:00"},
        {"@yearly", local(2026, 9, 4, 17, 37), "2027-01-01 00:00:00"},
        {"@every 90s", local(2026, 9, 4, 17, 37, 10), "2026-09-04 17:38:40"},
    };
    for (const auto& c : cases) {
        Schedule s = Schedule::parse(c.expr);
        EXPECT_EQ(show(s.next(c.from)), c.next) << c.expr << " from " << show(c.from);
    }
}

TEST(Cron, ParserErrors) {
    struct Case {
        const char* expr;
        const char* message;
    } cases[] = {
        {"", "empty cron expression"},
        {"* * * *", "expected exactly 5 fields, found 4: [* * * *]"},
        {"* * * * * *", "expected exactly 5 fields, found 6: [* * * * * *]"},
        {"60 * * * *", "end of range (60) above maximum (59): 60"},
        {"* 24 * * *", "end of range (24) above maximum (23): 24"},
        {"* * 0 * *", "beginning of range (0) below minimum (1): 0"},
        {"* * * 13 *", "end of range (13) above maximum (12): 13"},
        {"* * * * 7", "end of range (7) above maximum (6): 7"},
        {"5-1 * * * *", "beginning of range (5) beyond end of range (1): 5-1"},
        {"*/0 * * * *", "step of range should be a positive number: */0"},
        {"1-2-3 * * * *", "too many hyphens: 1-2-3"},
        {"*/2/3 * * * *", "too many slashes: */2/3"},
        {"x * * * *", "failed to parse int from x: strconv.Atoi: parsing \"x\": invalid syntax"},
        {"* * * foo *", "failed to parse int from foo: strconv.Atoi: parsing \"foo\": invalid syntax"},
        {"@fortnightly", "unrecognized descriptor: @fortnightly"},
        {"@every x", "failed to parse duration @every x: time: invalid duration \"x\""},
    };
    for (const auto& c : cases) {
        try {
            Schedule::parse(c.expr);
            // ADD_FAILURE does not return, so the rest of the table still runs.
            ADD_FAILURE() << "accepted: " << c.expr;
        } catch (const dv::Error& e) {
            EXPECT_STREQ(e.what(), c.message) << c.expr;
        }
    }
}

TEST(Cron, SchedulerRunsEachJobOnItsOwnThread) {
    dv::cron::Scheduler scheduler;
    // Shared with the job threads, which may outlive this test.
    struct State {
        std::atomic<int> runs{0};
        std::mutex mu;
        std::condition_variable cv;
    };
    // Captured by value below, so a run still asleep keeps the state alive.
    auto state = std::make_shared<State>();
    // A slow job must not hold back the next run.
    scheduler.addJob("@every 1s", [state] {
        state->runs++;
        state->cv.notify_all();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    });
    scheduler.start();
    {
        std::unique_lock lock(state->mu);
        // The predicate is checked again at the deadline, so the count decides and not the
        // notification.
        EXPECT_TRUE(state->cv.wait_for(lock, std::chrono::seconds(5), [&] { return state->runs >= 2; }));
    }
    scheduler.stop();
    EXPECT_THROW(scheduler.addJob("bad", [] {}), dv::Error);
}

TEST(Cron, DaylightSavingTransitions) {
    if (!std::filesystem::exists("/usr/share/zoneinfo/America/New_York")) GTEST_SKIP() << "no time zone data";
    const char* old = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer getenv gave.
    std::string saved = old ? old : "";
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
    // 02:30 does not exist on the spring-forward day: the run moves to 03:30.
    Schedule s = Schedule::parse("30 2 * * *");
    // EXPECT, not ASSERT: a mismatch must still reach the restoring lines at the end.
    EXPECT_EQ(show(s.next(local(2026, 3, 7, 12, 0))), "2026-03-08 03:30:00");
    EXPECT_EQ(show(s.next(local(2026, 3, 8, 4, 0))), "2026-03-09 02:30:00");
    // 01:30 happens twice on the fall-back day: one run that day.
    Schedule f = Schedule::parse("30 1 * * *");
    auto first = f.next(local(2026, 10, 31, 12, 0));
    EXPECT_EQ(show(first), "2026-11-01 01:30:00");
    // Starting from the first 01:30, the second one an hour later is passed over.
    EXPECT_EQ(show(f.next(first)), "2026-11-02 01:30:00");
    // An unset TZ goes back to unset, not to an empty value.
    if (old)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}
