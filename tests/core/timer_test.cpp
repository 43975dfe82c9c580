// The timer thread sleeps until the earliest timer: one scheduled later
// leaves it asleep, one scheduled earlier wakes it, whatever came first.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "core/timer.h"
#include "support/eventually.h"

namespace dv::test {
namespace {

using namespace std::chrono_literals;

TEST(TimerQueue, AnEarlierTimerFiresOnTimeBehindLaterOnes) {
    struct Case {
        const char* name;
        std::vector<std::chrono::hours> before;  // scheduled first, far off
    };
    const Case cases[] = {
        {"alone", {}},
        {"behind one far timer", {1h}},
        // The thread sleeps for the earliest of them: the next one must
        // still cut that sleep short.
        {"behind several, the earliest first", {1h, 2h, 3h}},
        {"behind several, the earliest last", {3h, 2h, 1h}},
    };
    for (const auto& c : cases) {
        core::TimerQueue timers;
        std::atomic<int> farFired{0};
        for (auto delay : c.before) timers.after(delay, [&] { ++farFired; });
        std::atomic<bool> fired{false};
        timers.after(0ms, [&] { fired = true; });
        EXPECT_TRUE(eventually([&] { return fired.load(); }, 5s)) << c.name;
        EXPECT_EQ(farFired.load(), 0) << c.name;
        EXPECT_EQ(timers.pending(), c.before.size()) << c.name;
    }
}

}  // namespace
}  // namespace dv::test
