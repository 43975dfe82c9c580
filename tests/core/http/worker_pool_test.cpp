#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/http/worker_pool.h"
#include "support/eventually.h"
#include "support/gate.h"

namespace {

using namespace std::chrono_literals;
using dv::http::WorkerPool;
using dv::test::eventually;
using dv::test::Gate;

TEST(WorkerPool, JobsPastTheLimitWaitAndRunInOrderOfArrival) {
    Gate gate;
    std::mutex mu;
    std::vector<int> order;
    std::atomic<bool> firstRunning{false}, released{false};
    std::atomic<int> ranEarly{0};
    {
        // No tick within the test: the first job keeps its place until it ends.
        WorkerPool pool(WorkerPool::Options{.runLimit = 1, .stallAfter = std::chrono::minutes(10)});
        pool.submit([&] {
            firstRunning = true;
            gate.wait();
        });
        ASSERT_TRUE(eventually([&] { return firstRunning.load(); }));
        for (int i = 0; i < 20; ++i) {
            pool.submit([&, i] {
                if (!released) ++ranEarly;
                std::lock_guard lock(mu);
                order.push_back(i);
            });
        }
        released = true;
        gate.release();
    }  // the pool's end waits for every queued job
    EXPECT_EQ(ranEarly.load(), 0);
    std::vector<int> expected;
    for (int i = 0; i < 20; ++i) expected.push_back(i);
    EXPECT_EQ(order, expected);
}

TEST(WorkerPool, BlockedJobsDoNotHoldTheQueue) {
    // A job that says it waits gives up its place at once.
    {
        Gate gate;
        std::atomic<bool> shortDone{false};
        WorkerPool pool(WorkerPool::Options{.runLimit = 1, .stallAfter = std::chrono::minutes(10)});
        pool.submit([&] {
            WorkerPool::jobWaits();
            gate.wait();
        });
        pool.submit([&] { shortDone = true; });
        EXPECT_TRUE(eventually([&] { return shortDone.load(); }));
        gate.release();
    }
    // One job blocked: the next one runs once the first is taken for blocked.
    {
        Gate gate;
        std::atomic<bool> shortDone{false};
        WorkerPool pool(WorkerPool::Options{.runLimit = 1, .stallAfter = 1ms});
        pool.submit([&] { gate.wait(); });
        pool.submit([&] { shortDone = true; });
        EXPECT_TRUE(eventually([&] { return shortDone.load(); }));
        gate.release();
    }
    // A burst of jobs that each wait for all the others (long polls held
    // together): none ends until every one has a thread.
    {
        constexpr int kJobs = 64;
        Gate gate;
        std::atomic<int> arrived{0}, finished{0};
        {
            WorkerPool pool(WorkerPool::Options{.runLimit = 2, .stallAfter = 1ms});
            for (int i = 0; i < kJobs; ++i) {
                pool.submit([&] {
                    if (++arrived == kJobs) gate.release();
                    gate.wait();
                    ++finished;
                });
            }
            EXPECT_TRUE(eventually([&] { return arrived.load() == kJobs; })) << arrived.load();
            gate.release();  // a failed wait above must not hang the pool's end
        }
        EXPECT_EQ(finished.load(), kJobs);
    }
}

}  // namespace

// Jobs between boundedWaitBegins and boundedWaitEnds (statements on a
// pooled connection) are bounded elsewhere: held there, they leave the busy
// bound to the jobs that block without saying so.
TEST(WorkerPool, JobsInABoundedWaitAreOutsideTheBusyBound) {
    constexpr int kBounded = 8, kBusy = 2;
    Gate gate;
    std::atomic<int> held{0}, finished{0};
    {
        WorkerPool pool(WorkerPool::Options{.maxBusyThreads = kBusy, .runLimit = 2, .stallAfter = 1ms});
        for (int i = 0; i < kBounded; ++i) {
            pool.submit([&] {
                WorkerPool::boundedWaitBegins();
                WorkerPool::boundedWaitBegins();  // nested: a transaction's statement on the handle
                WorkerPool::boundedWaitEnds();
                ++held;
                gate.wait();
                WorkerPool::boundedWaitEnds();
                ++finished;
            });
        }
        for (int i = 0; i < kBusy; ++i) {
            pool.submit([&] {
                ++held;
                gate.wait();
                ++finished;
            });
        }
        EXPECT_TRUE(eventually([&] { return held.load() == kBounded + kBusy; })) << held.load();
        EXPECT_EQ(finished.load(), 0);
        gate.release();
    }
    EXPECT_EQ(finished.load(), kBounded + kBusy);
}
