// The session check's short cache against a change that answers while a
// check is reading.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/sys/service/session_guard.h"
#include "support/eventually.h"
#include "support/gate.h"

namespace {

using dv::test::eventually;
using dv::test::Gate;

TEST(SessionGuard, ACheckReadingAcrossAnInvalidationDoesNotKeepItsAnswer) {
    std::atomic<bool> live{true}, holding{true};
    std::atomic<int> reads{0}, held{0};
    Gate gate;
    dv::sys::SessionGuard guard([&](int64_t, const std::string&) {
        ++reads;
        const bool answer = live;
        if (holding.exchange(false)) {
            ++held;
            gate.wait();
        }
        return answer;
    });
    std::atomic<bool> during{false};
    std::thread check([&] { during = guard.accountActive(1, "sid"); });
    ASSERT_TRUE(eventually([&] { return held == 1; }));
    // The user is disabled and the change answers while the check reads.
    live = false;
    guard.invalidate();
    gate.release();
    check.join();
    EXPECT_TRUE(during);  // it began before the change
    EXPECT_FALSE(guard.accountActive(1, "sid"));

    // Without a change under way the answer is kept.
    live = true;
    ASSERT_TRUE(guard.accountActive(1, "sid"));
    const int before = reads;
    EXPECT_TRUE(guard.accountActive(1, "sid"));
    EXPECT_EQ(reads.load(), before);
}

}  // namespace
