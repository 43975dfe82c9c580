#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "app/ai/service/keys/call_log_sink.h"
#include "keys_support.h"
#include "support/eventually.h"

namespace ai = dv::ai;
using dv::test::errorOf;
using dv::test::eventually;
using namespace std::chrono_literals;

namespace {

// The real repository with a few knobs: a record whose request ID is "bad"
// is refused, inserts may be held at a gate, and batch sizes are recorded.
class ProbeRepository : public ai::GatewayRepository {
public:
    explicit ProbeRepository(std::shared_ptr<ai::GatewayRepository> real) : real_(std::move(real)) {}

    ai::AccessTokenCostWindows AccessTokenCostWindows(int64_t id, int64_t now) override {
        return real_->AccessTokenCostWindows(id, now);
    }
    void CreateCallLogs(std::vector<ai::CallLog>& logs) override {
        observe(logs);
        real_->CreateCallLogs(logs);
    }
    ai::AccessToken FindAccessToken(const std::vector<std::string>& c) override { return real_->FindAccessToken(c); }
    ai::AccessToken FindAccessTokenByID(int64_t id) override { return real_->FindAccessTokenByID(id); }
    ai::RouteConfig LoadRouteConfig() override { return real_->LoadRouteConfig(); }
    void Ping() override { real_->Ping(); }
    void RecordAccessTokenUsage(const ai::AccessTokenUsageRecord& u) override { real_->RecordAccessTokenUsage(u); }
    void RecordCalls(std::vector<ai::CallLog>& logs, const std::vector<ai::AccessTokenUsageDelta>& u) override {
        if (!logs.empty()) observe(logs);
        real_->RecordCalls(logs, u);
    }
    ai::GatewaySummary Summary(int64_t s, int64_t e) override { return real_->Summary(s, e); }
    void UpdateChannelAccountAPIKey(int64_t id, const std::string& k) override { real_->UpdateChannelAccountAPIKey(id, k); }
    void UpdateProxyPassword(int64_t id, const std::string& p) override { real_->UpdateProxyPassword(id, p); }

    void observe(const std::vector<ai::CallLog>& logs) {
        if (before) before();
        holdIfFirst();
        {
            // Opens by itself after a while, so that a sink that waits on a
            // held insert fails its test instead of hanging the suite.
            std::unique_lock lock(gateMu_);
            gate_.wait_for(lock, 30s, [&] { return !held_; });
        }
        {
            std::lock_guard lock(mu);
            batches.push_back(logs.size());
            threads.push_back(std::this_thread::get_id());
        }
        for (const auto& l : logs)
            if (l.RequestId == "bad") throw dv::Error("refused by the database");
    }

    std::vector<size_t> batchSizes() {
        std::lock_guard lock(mu);
        return batches;
    }

    // While held, every insert waits at the gate until release().
    void hold() {
        std::lock_guard lock(gateMu_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(gateMu_);
            held_ = false;
        }
        gate_.notify_all();
    }

    // From holdFirst(), the next insert waits at a gate of its own until
    // releaseFirst(); waitFirst() returns once it waits there.
    void holdFirst() {
        std::lock_guard lock(gateMu_);
        first_ = First::Armed;
    }
    void waitFirst() {
        std::unique_lock lock(gateMu_);
        gate_.wait(lock, [&] { return first_ == First::Waiting; });
    }
    void releaseFirst() {
        {
            std::lock_guard lock(gateMu_);
            first_ = First::Done;
        }
        gate_.notify_all();
    }

    std::function<void()> before;  // runs first in every insert, unlocked
    std::mutex mu;
    std::vector<size_t> batches;
    std::vector<std::thread::id> threads;

private:
    std::shared_ptr<ai::GatewayRepository> real_;
    std::mutex gateMu_;
    std::condition_variable gate_;
    bool held_ = false;
    enum class First { Off, Armed, Waiting, Done } first_ = First::Off;

    void holdIfFirst() {
        std::unique_lock lock(gateMu_);
        if (first_ != First::Armed) return;
        first_ = First::Waiting;
        gate_.notify_all();
        gate_.wait(lock, [&] { return first_ == First::Done; });
    }
};

// The writer's clock, moved by the test; counts its readings, so that a test
// knows the writer has looked at it.
struct ManualClock {
    std::chrono::steady_clock::time_point now() {
        const auto t = at.load();  // read before it counts, so a counted read never sees a later move
        ++reads;
        return t;
    }
    void advance(std::chrono::milliseconds by) { at = at.load() + by; }
    std::atomic<std::chrono::steady_clock::time_point> at{std::chrono::steady_clock::time_point{} + 1h};
    std::atomic<int> reads{0};
};

class KeysCallLogSink : public dv::test::KeysDbTest {
protected:
    void SetUp() override {
        KeysDbTest::SetUp();
        if (IsSkipped()) return;
        probe = std::make_shared<ProbeRepository>(repo);
    }

    std::unique_ptr<ai::AsyncCallLogSink> sink(int64_t queue, int64_t batch, int64_t intervalMs,
                                               ManualClock* clock = nullptr) {
        ai::AsyncCallLogSink::Clock now;
        if (clock) now = [clock] { return clock->now(); };
        return std::make_unique<ai::AsyncCallLogSink>(
            probe, [=] { return ai::AsyncLogOptions{queue, batch, std::chrono::milliseconds(intervalMs)}; },
            [this](const std::string& err, const ai::CallLog& l) {
                std::lock_guard lock(probe->mu);
                failures.push_back(err + "|" + l.RequestId);
            },
            ai::AsyncCallLogSink::Retry{}, std::move(now));
    }

    // Wakes the writer and returns once it has read its clock since.
    void letWriterLook(ai::AsyncCallLogSink& s, ManualClock& clock) {
        const int before = clock.reads;
        s.wakeWriter();
        ASSERT_TRUE(eventually([&] { return clock.reads > before; }));
    }

    int64_t stored() { return db().query<ai::CallLog>().count(); }

    std::shared_ptr<ProbeRepository> probe;
    std::vector<std::string> failures;
};

TEST_P(KeysCallLogSink, FullBatchGoesWithoutWaitingForTheTick) {
    auto s = sink(2048, 10, 60000);
    for (int i = 0; i < 10; ++i) s->Enqueue(log(1, 0));
    EXPECT_TRUE(eventually([&] { return stored() == 10; }));
    EXPECT_EQ(probe->batchSizes(), std::vector<size_t>{10});
}

TEST_P(KeysCallLogSink, ShortBatchGoesAtTheTickWhichAFullBatchDoesNotMove) {
    ManualClock clock;
    auto s = sink(2048, 10, 200, &clock);
    for (int i = 0; i < 5; ++i) s->Enqueue(log(1, 0));
    letWriterLook(*s, clock);  // it has set its first tick
    clock.advance(199ms);
    letWriterLook(*s, clock);
    EXPECT_EQ(stored(), 0) << "written before the tick";
    clock.advance(1ms);
    s->wakeWriter();
    ASSERT_TRUE(eventually([&] { return stored() == 5; }));

    // A full batch flushed just after the tick leaves the next one 200 ms
    // after it, not after the flush.
    clock.advance(150ms);
    for (int i = 0; i < 10; ++i) s->Enqueue(log(1, 0));
    ASSERT_TRUE(eventually([&] { return stored() == 15; }));
    s->Enqueue(log(1, 0));
    clock.advance(49ms);
    letWriterLook(*s, clock);
    EXPECT_EQ(stored(), 15);
    clock.advance(1ms);
    s->wakeWriter();
    ASSERT_TRUE(eventually([&] { return stored() == 16; }));
    EXPECT_EQ(probe->batchSizes(), (std::vector<size_t>{5, 10, 1}));
}

TEST_P(KeysCallLogSink, FullQueueMakesTheCallerInsert) {
    probe->holdFirst();
    auto s = sink(1, 1, 60000);
    s->Enqueue(log(1, 0));
    probe->waitFirst();  // the writer has taken it and is stuck in its insert
    s->Enqueue(log(1, 0));  // queued
    auto caller = std::this_thread::get_id();
    s->Enqueue(log(1, 0));  // queue full: inserted here
    {
        std::lock_guard lock(probe->mu);
        EXPECT_NE(std::find(probe->threads.begin(), probe->threads.end(), caller), probe->threads.end());
    }
    probe->releaseFirst();
    s->Close(std::chrono::steady_clock::now() + 5s);
    EXPECT_EQ(stored(), 3);
}

TEST_P(KeysCallLogSink, FullQueueCallerTakesTheQueuedRecordsAlong) {
    // The writer's first insert hangs. A caller that finds the queue full
    // writes its own record with the queued ones, so the queue never holds
    // more than its size and the next callers find room again.
    probe->holdFirst();
    auto s = sink(4, 1, 60000);
    s->Enqueue(log(1, 0));
    probe->waitFirst();
    std::vector<size_t> expected;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 5; ++i) s->Enqueue(log(1, 0));
        expected.push_back(5);
        ASSERT_EQ(probe->batchSizes(), expected) << "round " << round;
    }
    probe->releaseFirst();
    s->Close(std::chrono::steady_clock::now() + 10s);
    EXPECT_EQ(stored(), 1 + 3 * 5);
}

TEST_P(KeysCallLogSink, FullQueueUnderManyCallersLosesAndDoublesNothing) {
    // A queue of 8 whose first insert hangs until other inserts have gone
    // through: calls find it full and write themselves, taking the queued
    // ones along, then race the released writer; one record is refused on
    // the way. Every call's usage must count exactly once, and every log but
    // the refused one be stored exactly once.
    probe->holdFirst();
    auto s = sink(8, 4, 60000);
    const int64_t keys[] = {addKey("sk-a"), addKey("sk-b")};
    constexpr int kThreads = 16, kEach = 25;
    struct Call {
        ai::CallLog log;
        ai::AccessTokenUsageRecord usage;
    };
    std::vector<std::vector<Call>> calls(kThreads);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i) {
            const int64_t key = keys[(t + i) % 2];
            Call c{log(key, 0, 1, 10 + i), {}};
            if (t == 3 && i == 7) c.log.RequestId = "bad";
            c.usage = {.TokenID = key, .Success = true, .InputTokens = i, .OutputTokens = 1,
                       .EffectiveCostMicroUSD = 10 + i, .OccurredAt = 1000 + i};
            calls[t].push_back(std::move(c));
        }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (auto& c : calls[t]) {
                try {
                    s->EnqueueCall(c.log, c.usage);
                } catch (const std::exception&) {
                    repo->RecordAccessTokenUsage(c.usage);  // as the relay does when its own write fails
                }
            }
        });
    probe->waitFirst();
    EXPECT_TRUE(eventually([&] { return probe->batchSizes().size() >= 3; })) << "no caller found the queue full";
    probe->releaseFirst();
    for (auto& t : threads) t.join();
    s->Close(std::chrono::steady_clock::now() + 30s);

    EXPECT_EQ(stored(), kThreads * kEach - 1);
    EXPECT_EQ(failures, std::vector<std::string>{"refused by the database|bad"});
    {
        std::lock_guard lock(probe->mu);
        std::set<std::thread::id> writers(probe->threads.begin(), probe->threads.end());
        EXPECT_GT(writers.size(), 1u) << "no caller found the queue full";
    }
    for (int64_t key : keys) {
        int64_t count = 0, input = 0, cost = 0;
        for (const auto& list : calls)
            for (const auto& c : list) {
                if (c.usage.TokenID != key) continue;
                ++count;
                input += c.usage.InputTokens;
                cost += c.usage.EffectiveCostMicroUSD;
            }
        auto row = db().getById<ai::AccessToken>(key);
        EXPECT_EQ(row.SuccessCount, count) << key;
        EXPECT_EQ(row.PromptTokensTotal, input) << key;
        EXPECT_EQ(row.CompletionTokensTotal, count) << key;
        EXPECT_EQ(row.UsedMicroUsd, cost) << key;
        EXPECT_EQ(s->pendingCostMicroUSD(key), 0) << key;
    }
}

TEST_P(KeysCallLogSink, OneBadRecordCostsOnlyItself) {
    auto s = sink(2048, 4, 60000);
    s->Enqueue(log(1, 0));
    auto bad = log(1, 0);
    bad.RequestId = "bad";
    s->Enqueue(bad);
    s->Enqueue(log(1, 0));
    s->Enqueue(log(1, 0));
    ASSERT_TRUE(eventually([&] { return stored() == 3; }));
    for (int i = 0; i < 4; ++i) s->Enqueue(log(1, 0));
    ASSERT_TRUE(eventually([&] { return stored() == 7; }));
    std::lock_guard lock(probe->mu);
    EXPECT_EQ(failures, std::vector<std::string>{"refused by the database|bad"});
    // The batch, the four retries alone, then the next batch whole.
    EXPECT_EQ(probe->batches, (std::vector<size_t>{4, 1, 1, 1, 1, 4}));
}

TEST_P(KeysCallLogSink, CloseDrainsEverythingQueuedBeyondTheParameterLimit) {
    // 3000 records of ~30 columns are more parameters than any of the three
    // databases takes in one statement.
    auto s = sink(5000, 10000, 60000);
    for (int i = 0; i < 3000; ++i) s->Enqueue(log(1, 0));
    s->Close(std::chrono::steady_clock::now() + 20s);
    EXPECT_EQ(stored(), 3000);
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(errorOf([&] { s->Enqueue(log(1, 0)); }), "调用日志队列已关闭");
    EXPECT_NO_THROW(s->Close(std::chrono::steady_clock::now()));  // second Close: nothing
}

TEST_P(KeysCallLogSink, CloseBeforeUseAndCloseDeadline) {
    auto idle = sink(10, 10, 1000);
    idle->Close(std::chrono::steady_clock::now() + 1s);
    EXPECT_FALSE(idle->started());
    EXPECT_EQ(errorOf([&] { idle->Enqueue(log(1, 0)); }), "调用日志队列已关闭");

    // The writer is stuck in the database: Close gives up at its deadline
    // while the insert is still held, without waiting for it.
    probe->hold();
    auto slow = sink(10, 1, 60000);
    slow->Enqueue(log(1, 0));
    slow->Enqueue(log(1, 0));
    EXPECT_EQ(errorOf([&] { slow->Close(std::chrono::steady_clock::now() + 200ms); }), "context deadline exceeded");
    EXPECT_EQ(stored(), 0);
    probe->release();
    slow.reset();  // the writer finishes on its own, in the background
    EXPECT_TRUE(eventually([&] { return stored() == 2; }, 30s));
}

DV_ALL_DATABASES(KeysCallLogSink);

}  // namespace
