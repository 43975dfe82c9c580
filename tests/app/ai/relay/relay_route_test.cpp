/*
 * Exercises route selection and the route snapshot cache on targets built in memory, with loader
 * lambdas in place of stored data. The pick tests pass a snapshot and a breaker predicate to
 * pickRoute and check which channel comes back, either once or as a share of many draws. One test
 * holds the pre-parsed model lists against the string-based matchers. The cache tests drive
 * RouteCache with a loader that counts its runs, and the lifetime test adds a hand-set clock, so
 * expiry is checked without waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "app/ai/service/relay/gateway_route.h"
#include "app/ai/service/model_list.h"
#include "core/error.h"

using dv::ai::RouteCache;
using dv::ai::RouteSnapshot;
using dv::ai::RouteTarget;

namespace {

// Raw model strings and their parsed forms are filled from the same text, so the two cannot
// disagree within a target. Empty strings leave the target open to every model the tests ask for,
// such as "m" in shares().
RouteTarget target(int64_t channel, int64_t priority, int64_t weight, std::string accountModels = "",
                   std::string providerModels = "") {
    RouteTarget t;
    t.channel.ID = channel;
    t.channel.Priority = priority;
    t.channel.Weight = weight;
    t.account.Models = accountModels;
    t.provider.Models = providerModels;
    t.accountModels = dv::ai::ParsedModelMapping::from(accountModels);
    t.providerModels = dv::ai::ParsedModelList::from(providerModels);
    t.pricing = std::make_shared<dv::ai::ModelPricingTable>();
    return t;
}

dv::ai::RouteSnapshotPtr snapshot(std::vector<RouteTarget> targets) {
    auto s = std::make_shared<RouteSnapshot>();
    s->targets = std::move(targets);
    return s;
}

// Channel ID -> share of `n` picks.
std::map<int64_t, double> shares(const dv::ai::RouteSnapshotPtr& s, int n, std::set<int64_t> open = {}) {
    // Counts are kept per channel, not per target, so two accounts on one channel add up. A
    // channel that is never picked gets no entry at all.
    std::map<int64_t, int> counts;
    for (int i = 0; i < n; ++i)
        counts[dv::ai::pickRoute(s, 0, "m", [&](int64_t id) { return open.count(id) > 0; }).target->channel.ID]++;
    std::map<int64_t, double> out;
    for (auto& [id, c] : counts) out[id] = static_cast<double>(c) / n;
    return out;
}

}  // namespace

TEST(RelayRoutePick, TiersWeightsAndBreakers) {
    // With 20000 draws the standard deviation of a 0.75 share is about 0.003, so the 0.02
    // tolerance leaves more than six deviations before random draws could fail the test.
    constexpr int n = 20000;
    // 3:1 within the top tier; the lower tier never serves while the top one can.
    auto s = snapshot({target(1, 10, 3), target(2, 10, 1), target(3, 5, 100)});
    auto got = shares(s, n);
    EXPECT_NEAR(got[1], 0.75, 0.02);
    EXPECT_NEAR(got[2], 0.25, 0.02);
    EXPECT_EQ(got.count(3), 0u);
    // Open breakers push the traffic down a tier.
    got = shares(s, 1000, {1, 2});
    EXPECT_EQ(got[3], 1.0);
    // Weights of 0 everywhere: the first in list order.
    got = shares(snapshot({target(1, 1, 0), target(2, 1, 0)}), 1000);
    EXPECT_EQ(got[1], 1.0);
    // Each account carries its channel's whole weight.
    got = shares(snapshot({target(1, 1, 1), target(1, 1, 1), target(2, 1, 1)}), n);
    // Channel 1 appears twice with weight 1, so it holds 2 of the 3 weight units.
    EXPECT_NEAR(got[1], 2.0 / 3, 0.02);
}

TEST(RelayRoutePick, EligibilityAndChannelFilter) {
    // Channel 1 can serve only "gpt". Channel 2's account mapping takes any name, but its provider
    // list stops at a and b. Channel 3 has no mapping and a provider list of just x.
    auto s = snapshot({target(1, 10, 1, R"({"gpt":"up-gpt"})"), target(2, 5, 1, R"({"*":"*"})", "a, b"),
                       target(3, 1, 1, "", "x")});
    auto pick = [&](int64_t channel, const std::string& model) {
        return dv::ai::pickRoute(s, channel, model, [](int64_t) { return false; });
    };
    auto r = pick(0, "gpt");
    EXPECT_EQ(r.target->channel.ID, 1);
    EXPECT_EQ(r.upstreamModel, "up-gpt");
    r = pick(0, "b");  // no mapping entry on 1; "*" keeps the name on 2
    EXPECT_EQ(r.target->channel.ID, 2);
    EXPECT_EQ(r.upstreamModel, "b");
    // Both conditions must hold: channel 2's wildcard accepts "x" but its provider list does not,
    // so the pick falls through to the lowest priority.
    EXPECT_EQ(pick(0, "x").target->channel.ID, 3);
    EXPECT_EQ(pick(3, "x").target->channel.ID, 3) << "a channel filter ignores priorities";
    // With a filter there is no falling back to another channel, even though channel 3 could serve
    // "x".
    EXPECT_THROW(pick(1, "x"), dv::Error);
    try {
        pick(0, "nothing");
    } catch (const dv::Error& e) {
        EXPECT_STREQ(e.what(), dv::ai::kNoRoute);
    }
    // The breaker is asked for every target of the channel filter.
    std::set<int64_t> asked;
    // The comma expression records the ID and then answers false, meaning the breaker is closed.
    // No target serves "zzz", so the breaker is consulted even for targets that end up ineligible.
    EXPECT_THROW(dv::ai::pickRoute(s, 0, "zzz", [&](int64_t id) { return asked.insert(id), false; }), dv::Error);
    EXPECT_EQ(asked.size(), 3u);
}

TEST(RelayRoutePick, ParsedListsAgreeWithTheMatcher) {
    const std::vector<std::string> mappings = {"", "{}", R"({"a":"b"})", R"({"*":"up"})", R"({"*":"*","a":"x"})",
                                               "{broken", "a,b"};
    const std::vector<std::string> lists = {"", " * ", "a, b", "a,,c", R"({"a":"z"})", "{bad"};
    const std::vector<std::string> models = {"a", "b", "c", " a ", ""};
    for (const auto& m : mappings)
        for (const auto& model : models) {
            // The string-based function is the reference here: for broken JSON or stray blanks,
            // the parsed form only has to give the same answer.
            auto want = dv::ai::resolveAccountModel(m, model);
            auto got = dv::ai::ParsedModelMapping::from(m).resolve(model);
            EXPECT_EQ(got.model, want.model) << m << " / " << model;
            EXPECT_EQ(got.resolved, want.resolved) << m << " / " << model;
        }
    for (const auto& l : lists)
        for (const auto& model : models)
            EXPECT_EQ(dv::ai::ParsedModelList::from(l).allows(model), dv::ai::containsModel(l, model))
                << l << " / " << model;
}

TEST(RelayRouteCache, LifetimeInvalidationAndRacingReload) {
    std::atomic<int> loads{0};
    std::atomic<int64_t> nowMs{0};
    std::promise<void> entered, release;
    std::shared_future<void> releaseF = release.get_future().share();
    std::atomic<bool> block{false};
    RouteCache cache(
        [&] {
            // The load number becomes the channel ID, so a snapshot's first channel tells which
            // load produced it.
            int n = ++loads;
            // exchange() lets a single load block per arming. A second pass through here would
            // call set_value() on a used promise, which throws.
            if (block.exchange(false)) {
                entered.set_value();
                releaseF.wait();
            }
            std::vector<RouteTarget> v;
            v.push_back(target(n, 1, 1));
            return v;
        },
        [&] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(nowMs.load())); });

    auto first = cache.load();
    EXPECT_EQ(cache.load(), first) << "readers share one snapshot";
    // The lifetime is 5000 ms with the end excluded: a snapshot loaded at 0 is still served at
    // 4999 and replaced at 5000.
    nowMs = 4999;
    EXPECT_EQ(cache.load(), first);
    nowMs = 5000;
    auto second = cache.load();
    EXPECT_NE(second, first);
    EXPECT_EQ(loads.load(), 2);
    cache.invalidate();
    EXPECT_EQ(cache.load()->targets[0].channel.ID, 3);

    // A change saved while a reload is reading is not lost.
    cache.invalidate();
    block = true;
    auto reader = std::async(std::launch::async, [&] { return cache.load(); });
    // Waiting until the loader is running guarantees that the next invalidate() lands during the
    // read, not before it.
    entered.get_future().wait();
    cache.invalidate();  // the admin saved something mid-read
    release.set_value();
    // The blocked reader still receives the snapshot it was loading, number 4, but that snapshot
    // must not satisfy later readers.
    EXPECT_EQ(reader.get()->targets[0].channel.ID, 4);
    EXPECT_EQ(cache.load()->targets[0].channel.ID, 5) << "the next reader reloads";
    EXPECT_EQ(cache.load()->targets[0].channel.ID, 5);

    // A failed load leaves the cache empty, and the next reader retries.
    RouteCache failing([&]() -> std::vector<RouteTarget> { throw dv::Error("db down"); });
    EXPECT_THROW(failing.load(), dv::Error);
    EXPECT_THROW(failing.load(), dv::Error);
}

TEST(RelayRouteCache, ConcurrentStaleReadersReloadOnce) {
    std::atomic<int> loads{0};
    RouteCache cache([&] {
        ++loads;
        // The pause keeps the first load open long enough for the other readers to arrive while it
        // runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return std::vector<RouteTarget>{target(1, 1, 1)};
    });
    std::vector<std::thread> readers;
    for (int i = 0; i < 16; ++i) readers.emplace_back([&] { cache.load(); });
    for (auto& t : readers) t.join();
    EXPECT_EQ(loads.load(), 1);
}
