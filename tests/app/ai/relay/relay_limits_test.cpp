/*
 * Checks the in-process rate limiter and circuit breaker against a clock moved by hand, so minute
 * windows and open periods are tested at their edges without sleeping. Each limiter or breaker
 * gets the clock as a function and reads the current time through it. Steps within a test build on
 * one another, since counts and clock carry over. The concurrent test alone runs on the default
 * clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "app/ai/service/relay/gateway_limits.h"

using namespace std::chrono_literals;
using dv::ai::LocalCircuitBreaker;
using dv::ai::LocalRateLimiter;

namespace {

// A clock the test moves by hand.
struct ManualClock {
    // Shared, so the function handed out by `fn` sees later moves and stays valid on its own. The
    // start lies 20 seconds into a calendar minute.
    std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(1'700'000'000'000);
    dv::ai::GatewayClock fn() const {
        auto p = ms;
        return [p] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(p->load())); };
    }
    void advance(std::chrono::milliseconds d) const { ms->fetch_add(d.count()); }
    // Goes to the last millisecond of the current minute: from 20,000 ms into it to 59,999, so
    // that one more millisecond begins the next.
    void toMinuteEnd() const { ms->store((ms->load() / 60000 + 1) * 60000 - 1); }
};

}  // namespace

TEST(RelayRateLimiter, RequestsPerCalendarMinute) {
    ManualClock clock;
    LocalRateLimiter l(clock.fn());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(l.Allow("token:1", 3, 0, 0));
    EXPECT_FALSE(l.Allow("token:1", 3, 0, 0));
    EXPECT_TRUE(l.Allow("token:2", 3, 0, 0)) << "keys are counted apart";
    clock.toMinuteEnd();
    clock.advance(1ms);
    EXPECT_TRUE(l.Allow("token:1", 3, 0, 0));

    // 60 at the end of one minute and 60 at the start of the next all pass.
    LocalRateLimiter edge(clock.fn());
    clock.toMinuteEnd();
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(edge.Allow("k", 60, 0, 0));
    clock.advance(1ms);
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(edge.Allow("k", 60, 0, 0));
    EXPECT_FALSE(edge.Allow("k", 60, 0, 0));

    // A limit of 0 means no limit, and such a request is not even counted.
    EXPECT_TRUE(l.Allow("free", 0, 0, 0));
    EXPECT_EQ(l.requests("free"), 0);
}

TEST(RelayRateLimiter, TokensPerMinuteAndRefund) {
    ManualClock clock;
    LocalRateLimiter l(clock.fn());
    l.AddTokens("k", 999);
    EXPECT_TRUE(l.Allow("k", 10, 1000, 0));
    EXPECT_EQ(l.requests("k"), 1);
    l.AddTokens("k", 1);
    EXPECT_FALSE(l.Allow("k", 10, 1000, 0));
    EXPECT_EQ(l.requests("k"), 1) << "a token refusal gives its request back";
    l.AddTokens("k", 0);
    l.AddTokens("k", -5);
    EXPECT_EQ(l.tokens("k"), 1000);
    // Estimates reserve tokens.
    EXPECT_TRUE(l.Allow("e", 0, 100, 60));
    // 60 reserved plus 60 asked would be 120, over the limit of 100, and the refused estimate must
    // not stay reserved.
    EXPECT_FALSE(l.Allow("e", 0, 100, 60));
    EXPECT_EQ(l.tokens("e"), 60);
}

TEST(RelayRateLimiter, CleanupDropsIdleKeys) {
    ManualClock clock;
    LocalRateLimiter l(clock.fn());
    EXPECT_TRUE(l.Allow("old", 5, 0, 0));  // first use runs the clean-up
    clock.advance(2min);
    EXPECT_TRUE(l.Allow("recent", 5, 0, 0));
    clock.advance(2min);
    EXPECT_TRUE(l.Allow("other", 5, 0, 0));
    clock.advance(1min);  // 5 minutes since the first clean-up
    EXPECT_TRUE(l.Allow("recent2", 5, 0, 0));
    // With the first use in minute 0, the keys fall in minutes 0, 2, 4 and 5. The clean-up in
    // minute 5 keeps "other" and "recent2".
    EXPECT_EQ(l.size(), 2u) << "only keys used in this or the previous minute stay";
}

TEST(RelayRateLimiter, ConcurrentAdmissionsNeverExceedRpm) {
    LocalRateLimiter l;
    std::atomic<int> admitted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                if (l.Allow("hot", 500, 0, 0)) admitted++;
        });
    for (auto& t : threads) t.join();
    // The whole run may straddle a minute boundary; within one it is exact.
    EXPECT_GE(admitted.load(), 500);
    // 1600 attempts are made; a run across one minute boundary can admit 500 on each side of it.
    EXPECT_LE(admitted.load(), 1000);
}

TEST(RelayCircuitBreaker, OpensAfterFiveCloseAfterSixty) {
    ManualClock clock;
    LocalCircuitBreaker b(clock.fn());
    for (int i = 0; i < 4; ++i) b.RecordFailure(7);
    b.RecordSuccess(7);
    for (int i = 0; i < 4; ++i) b.RecordFailure(7);
    EXPECT_TRUE(b.Allow(7)) << "a success restarts the count";

    LocalCircuitBreaker gaps(clock.fn());
    for (int i = 0; i < 5; ++i) {
        gaps.RecordFailure(1);
        clock.advance(50s);
    }
    // Back to the moment of the fifth failure, so the next steps land 59 and 61 seconds after it.
    clock.advance(-50s);
    EXPECT_FALSE(gaps.Allow(1));
    clock.advance(59s);
    EXPECT_FALSE(gaps.Allow(1));
    clock.advance(2s);
    EXPECT_TRUE(gaps.Allow(1));
    gaps.RecordFailure(1);
    EXPECT_TRUE(gaps.Allow(1)) << "closing forgets the count";
    EXPECT_EQ(gaps.failures(1), 1);

    LocalCircuitBreaker late(clock.fn());
    for (int i = 0; i < 4; ++i) late.RecordFailure(2);
    clock.advance(61s);
    late.RecordFailure(2);
    EXPECT_TRUE(late.Allow(2));
    // The gap of 61 seconds outlived the first four failures, so the fifth starts a new count.
    EXPECT_EQ(late.failures(2), 1);

    // Failures while open push the end of the open period.
    LocalCircuitBreaker again(clock.fn());
    for (int i = 0; i < 5; ++i) again.RecordFailure(3);
    clock.advance(30s);
    again.RecordFailure(3);
    clock.advance(45s);
    // Opened at 0 and failed again at 30 seconds, it stays open until 90: refused at 75, allowed
    // at 91.
    EXPECT_FALSE(again.Allow(3));
    clock.advance(16s);
    EXPECT_TRUE(again.Allow(3));
}
