/*
 * Checks expiry, removal by take, the size limit and concurrent takes of TtlCache. Most tests
 * inject a clock that moves only when they advance it, so lifetimes are exact and nothing sleeps.
 */
#include "toolkit/ttl_cache.h"

#include <gtest/gtest.h>

#include <thread>

namespace dv {
namespace {

struct FakeClock {
    TtlCache<std::string>::Clock::time_point t{};
    TtlCache<std::string>::Now fn() {
        // Captures this, so the clock must stay in place and outlive the cache; the tests declare
        // it first.
        return [this] { return t; };
    }
};

TEST(TtlCache, EntriesExpireAfterTheirLifetime) {
    FakeClock clock;
    TtlCache<std::string> cache(std::chrono::seconds(60), 100, clock.fn());
    cache.put("a", "1");
    clock.t += std::chrono::seconds(59);
    EXPECT_EQ(cache.get("a"), "1");
    EXPECT_EQ(cache.get("a"), "1");  // get leaves the entry
    // Exactly 60 seconds old already counts as expired.
    clock.t += std::chrono::seconds(1);
    EXPECT_EQ(cache.get("a"), std::nullopt);
}

TEST(TtlCache, TakeRemovesAtOnce) {
    FakeClock clock;
    TtlCache<std::string> cache(std::chrono::seconds(300), 100, clock.fn());
    cache.put("k", "v");
    EXPECT_EQ(cache.take("k"), "v");
    EXPECT_EQ(cache.take("k"), std::nullopt);
    EXPECT_EQ(cache.get("k"), std::nullopt);
}

TEST(TtlCache, StaysWithinCapacityDroppingTheOldest) {
    FakeClock clock;
    TtlCache<std::string> cache(std::chrono::seconds(60), 3, clock.fn());
    for (int i = 0; i < 10; ++i) {
        cache.put(std::string(1, 'k').append(std::to_string(i)), "v");
        // Gives each entry its own age; of k0 to k9, only k7, k8 and k9 remain.
        clock.t += std::chrono::milliseconds(1);
    }
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.get("k6"), std::nullopt);
    EXPECT_EQ(cache.get("k9"), "v");
    // Replacing a key keeps one entry for it.
    cache.put("k9", "w");
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.get("k9"), "w");
}

TEST(TtlCache, ConcurrentTakeHandsOutAnEntryOnce) {
    TtlCache<int> cache(std::chrono::seconds(60), 10000);
    for (int i = 0; i < 1000; ++i) cache.put(std::to_string(i), i);
    std::atomic<int> got{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // All four threads try every key, 4000 takes in all, and only 1000 may succeed.
            for (int i = 0; i < 1000; ++i)
                if (cache.take(std::to_string(i))) ++got;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(got.load(), 1000);
}

}  // namespace
}  // namespace dv
