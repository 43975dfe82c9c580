/*
 * Drives IdlePriority with real threads and checks the scheduling policy the kernel reports for
 * them. A helper owns a worker that attaches itself, runs the jobs the test thread hands over and
 * detaches when told to stop, so relax, busy and resting can run on the governed thread while
 * raise comes from outside. One mutex and one condition variable carry both the start-up handshake
 * and the handover of jobs. The helper keeps only a reference, so the IdlePriority object must
 * outlive it.
 */
#include "toolkit/idle_priority.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "support/eventually.h"

using dv::toolkit::IdlePriority;
using namespace std::chrono_literals;

namespace {

// A thread that `IdlePriority` governs, running the jobs it is given.
class Governed {
public:
    explicit Governed(IdlePriority& p) : p_(p) {
        thread_ = std::thread([this] {
            // Held until the first wait, so the constructor cannot see attached_ before tid_ is
            // written.
            std::unique_lock lock(mu_);
            tid_ = gettid();
            p_.attach();
            attached_ = true;
            cv_.notify_all();
            while (true) {
                cv_.wait(lock, [&] { return job_ || stop_; });
                // A pending job wins over stop_: the loop ends only on a wake-up that finds no
                // job.
                if (!job_) break;
                lock.unlock();
                job_();
                lock.lock();
                // Clearing the job under the lock is what tells run() that it has finished.
                job_ = nullptr;
                cv_.notify_all();
            }
            p_.detach();
        });
        // Without this wait, policy() could read tid_ while it is still 0, which means the calling
        // thread.
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return attached_; });
    }
    ~Governed() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    // Runs `job` on the governed thread and waits for it.
    void run(std::function<void()> job) {
        std::unique_lock lock(mu_);
        job_ = std::move(job);
        cv_.notify_all();
        cv_.wait(lock, [&] { return !job_; });
    }
    int policy() const { return sched_getscheduler(tid_); }

private:
    IdlePriority& p_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::function<void()> job_;
    bool attached_ = false;
    bool stop_ = false;
    pid_t tid_ = 0;
    std::thread thread_;
};

}  // namespace

TEST(IdlePriority, RaisedOnDemandAndLoweredAgainOnlyAfterTheHold) {
    if (!IdlePriority::available()) GTEST_SKIP() << "this process may not leave idle priority";
    // An hour before the guard acts leaves the explicit raise() as the only cause of a change.
    IdlePriority held({.raiseAfter = 1h, .holdFirst = 1h});
    Governed a(held);
    EXPECT_EQ(a.policy(), SCHED_IDLE);
    EXPECT_TRUE(held.idle());
    held.raise();  // from another thread
    EXPECT_EQ(a.policy(), SCHED_OTHER);
    a.run([&] { held.relax(); });
    EXPECT_EQ(a.policy(), SCHED_OTHER) << "lowered before its hold";

    IdlePriority quick({.raiseAfter = 1h, .holdFirst = 0ms});
    Governed b(quick);
    quick.raise();
    a.run([] {});
    b.run([&] { quick.relax(); });
    EXPECT_EQ(b.policy(), SCHED_IDLE);
    // With a zero hold relax() could lower at once, as it just did; the argument true rules that
    // out.
    quick.raise(true);
    b.run([&] { quick.relax(); });
    EXPECT_EQ(b.policy(), SCHED_OTHER) << "raised for good, lowered again";
    EXPECT_FALSE(quick.idle());
}

TEST(IdlePriority, AStretchThatWaitsForACoreIsRaisedByTheGuardOneThatSleepsIsNot) {
    if (!IdlePriority::available()) GTEST_SKIP() << "this process may not leave idle priority";
    // Guard periods asleep (as in a disk sync): no reason to raise it.
    IdlePriority sleeper({.raiseAfter = 20ms, .holdFirst = 1h});
    {
        Governed g(sleeper);
        g.run([&] {
            // 100 ms busy is five times raiseAfter, but the thread sleeps instead of waiting for a
            // core.
            sleeper.busy();
            std::this_thread::sleep_for(100ms);
            sleeper.resting();
        });
        EXPECT_TRUE(sleeper.idle());
    }

    IdlePriority p({.raiseAfter = 1ms, .holdFirst = 1h});
    Governed g(p);

    // On one core with a thread of normal priority that never sleeps, it
    // waits for the core and is raised.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    std::atomic<bool> spin{true};
    std::thread hog([&] {
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        while (spin.load(std::memory_order_relaxed)) {
        }
    });
    std::atomic<bool> raised{false};
    g.run([&] {
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        p.busy();
        // Policy 0 asks about the caller, so the starved thread itself observes its own raise.
        raised = dv::test::eventually([&] { return sched_getscheduler(0) == SCHED_OTHER; });
        p.resting();
    });
    spin = false;
    hog.join();
    EXPECT_TRUE(raised.load());
    EXPECT_FALSE(p.idle());
}

TEST(IdlePriority, NothingTargetsADetachedThread) {
    if (!IdlePriority::available()) GTEST_SKIP() << "this process may not leave idle priority";
    IdlePriority p({.raiseAfter = 1ms, .holdFirst = 0ms});
    {
        Governed g(p);
        EXPECT_TRUE(p.idle());
    }
    // With no thread attached, idle() is false even though nothing was raised.
    EXPECT_FALSE(p.idle());
    p.raise(true);  // the thread is gone: no call may reach its old ID
    p.busy();
    p.resting();
}
