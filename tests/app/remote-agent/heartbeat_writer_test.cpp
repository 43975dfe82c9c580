// Heartbeats that arrive while a transaction runs (or before its tick is
// due) are committed together in the next, and each caller hears its own
// outcome.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/apps/remote-agent/service/heartbeat_writer.h"
#include "support/eventually.h"

namespace dv::test {
namespace {

using namespace remoteagent;

HeartbeatWrite beat(int64_t agentId) {
    HeartbeatWrite w;
    w.agent.ID = agentId;
    w.sample.AgentID = agentId;
    return w;
}

TEST(HeartbeatWriter, ArrivalsDuringACommitShareTheNextAndHearTheirOwnOutcome) {
    std::latch firstStarted(1), releaseFirst(1);
    std::vector<std::vector<int64_t>> batches;
    std::atomic<bool> failNext{false};
    HeartbeatWriter writer([&](const std::vector<HeartbeatWrite>& batch) {
        std::vector<int64_t> ids;
        for (const auto& w : batch) ids.push_back(w.agent.ID);
        batches.push_back(ids);
        if (batches.size() == 1) {
            firstStarted.count_down();
            releaseFirst.wait();
        }
        if (failNext.exchange(false)) throw std::runtime_error("database is gone");
        std::vector<bool> written;
        for (const auto& w : batch) written.push_back(w.agent.ID != 13);  // 13 is disabled
        return written;
    });

    auto first = std::async(std::launch::async, [&] { return writer.record(beat(1)); });
    firstStarted.wait();
    std::vector<std::future<bool>> waiting;
    for (int64_t id = 10; id < 20; ++id)
        waiting.push_back(std::async(std::launch::async, [&, id] { return writer.record(beat(id)); }));
    ASSERT_TRUE(eventually([&] { return writer.queued() == 10; }, std::chrono::seconds(5)));
    releaseFirst.count_down();
    EXPECT_TRUE(first.get());
    for (int64_t id = 10; id < 20; ++id) EXPECT_EQ(waiting[id - 10].get(), id != 13) << id;
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[1].size(), 10u);
    EXPECT_EQ(writer.commits(), 2u);

    // A failed transaction is every caller's error, and commits nothing.
    failNext = true;
    EXPECT_THROW(writer.record(beat(2)), std::runtime_error);
    EXPECT_EQ(writer.commits(), 2u);
    EXPECT_TRUE(writer.record(beat(3)));
}

// With a tick, what arrives before the next transaction is due shares it,
// its callers told by one handed-off job; a stop does not wait for the tick.
TEST(HeartbeatWriter, ArrivalsWithinATickShareOneTransactionAndAStopCommitsThemAtOnce) {
    std::mutex mu;
    std::vector<size_t> batches;
    std::vector<int64_t> told;
    int jobs = 0;
    {
        HeartbeatWriter writer(
            [&](const std::vector<HeartbeatWrite>& batch) {
                std::lock_guard lock(mu);
                batches.push_back(batch.size());
                return std::vector<bool>(batch.size(), true);
            },
            [&](std::function<void()> job) {
                ++jobs;
                job();
            },
            std::chrono::hours(1));
        EXPECT_TRUE(writer.record(beat(1)));  // the first transaction is due at once
        for (int64_t id = 2; id <= 4; ++id)
            writer.submit(beat(id), [&, id](bool written, std::exception_ptr) {
                std::lock_guard lock(mu);
                if (written) told.push_back(id);
            });
        EXPECT_EQ(writer.queued(), 3u);
    }
    EXPECT_EQ(batches, (std::vector<size_t>{1, 3}));
    EXPECT_EQ(told, (std::vector<int64_t>{2, 3, 4}));
    EXPECT_EQ(jobs, 2);
}

}  // namespace
}  // namespace dv::test
