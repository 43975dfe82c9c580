// Heartbeats that arrive while a transaction runs are committed together in
// the next, and each caller hears its own outcome.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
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

}  // namespace
}  // namespace dv::test
