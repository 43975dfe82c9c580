#include "toolkit/idle_priority.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "toolkit/thread_name.h"

namespace dv::toolkit {

namespace {

// Nanoseconds the thread has spent runnable but waiting for a core, or -1.
std::int64_t queuedNanos(long tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/schedstat", tid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[128];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return -1;
    buf[n] = 0;
    unsigned long long running = 0, waiting = 0;
    if (std::sscanf(buf, "%llu %llu", &running, &waiting) != 2) return -1;
    return static_cast<std::int64_t>(waiting);
}

bool setPolicy(long tid, int policy) {
    sched_param param{};
    return sched_setscheduler(static_cast<pid_t>(tid), policy, &param) == 0;
}

}  // namespace

IdlePriority::IdlePriority() : IdlePriority(Options{}) {}

IdlePriority::IdlePriority(Options options) : options_(options), hold_(options.holdFirst) {}

IdlePriority::~IdlePriority() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
        tid_ = 0;
    }
    watch_.notify_all();
    if (guard_.joinable()) guard_.join();
}

bool IdlePriority::available() {
    // Tried on a thread of its own, which may end where it is left: a
    // thread that could lower itself but not come back must not be ours.
    static const bool ok = [] {
        bool result = false;
        std::thread([&] { result = setPolicy(0, SCHED_IDLE) && setPolicy(0, SCHED_OTHER); }).join();
        return result;
    }();
    return ok;
}

void IdlePriority::attach() {
    if (!available()) return;
    std::lock_guard lock(mu_);
    if (stop_) return;
    tid_ = gettid();
    // Before the thread is lowered: a new thread inherits its policy.
    if (!guard_.joinable()) {
        guard_ = std::thread([this] {
            nameThisThread("dv-idle-guard");
            guard();
        });
    }
    lowerLocked();
}

void IdlePriority::detach() {
    std::lock_guard lock(mu_);
    tid_ = 0;
    working_ = false;
    idle_.store(false, std::memory_order_relaxed);
}

void IdlePriority::busy() {
    if (!idle()) return;  // the guard only watches idle-priority work
    std::lock_guard lock(mu_);
    working_ = true;
    ++stretch_;
    if (guardWaiting_) watch_.notify_one();
}

void IdlePriority::resting() {
    std::lock_guard lock(mu_);
    working_ = false;
}

void IdlePriority::relax() {
    if (idle()) return;
    std::lock_guard lock(mu_);
    if (tid_ == 0 || forGood_ || Clock::now() - raisedAt_ < hold_) return;
    lowerLocked();
    if (!idle_.load(std::memory_order_relaxed)) return;
    // Called at work: the rest of this stretch is watched as well.
    working_ = true;
    ++stretch_;
    if (guardWaiting_) watch_.notify_one();
}

void IdlePriority::raise(bool forGood) {
    if (!forGood && !idle()) return;
    std::lock_guard lock(mu_);
    if (forGood) forGood_ = true;
    if (idle_.load(std::memory_order_relaxed)) raiseLocked();
}

void IdlePriority::lowerLocked() {
    if (tid_ == 0 || forGood_) return;
    if (!setPolicy(tid_, SCHED_IDLE)) return;
    idle_.store(true, std::memory_order_relaxed);
    loweredAt_ = Clock::now();
}

void IdlePriority::raiseLocked() {
    if (tid_ == 0) return;
    // Should this ever fail, the thread stays where it is; idle_ says so.
    if (!setPolicy(tid_, SCHED_OTHER)) return;
    idle_.store(false, std::memory_order_relaxed);
    const auto now = Clock::now();
    const bool again = now - loweredAt_ < options_.calm;
    hold_ = again ? std::min<Clock::duration>(hold_ * 2, options_.holdMost) : Clock::duration(options_.holdFirst);
    raisedAt_ = now;
}

void IdlePriority::guard() {
    std::unique_lock lock(mu_);
    while (!stop_) {
        if (!working_ || !idle_.load(std::memory_order_relaxed)) {
            guardWaiting_ = true;
            watch_.wait(lock, [&] { return stop_ || (working_ && idle_.load(std::memory_order_relaxed)); });
            guardWaiting_ = false;
            continue;
        }
        // Watches one stretch a period at a time: raised once it spent half
        // a period waiting for a core. Time in the disk or the database is
        // no reason; where the kernel does not tell, any long stretch is.
        const std::uint64_t seen = stretch_;
        const long tid = tid_;
        lock.unlock();
        const std::int64_t before = queuedNanos(tid);
        lock.lock();
        const auto due = Clock::now() + options_.raiseAfter;
        // busy() does not wake a timed wait: a new stretch is seen at `due`.
        watch_.wait_until(lock, due, [&] { return stop_; });
        if (stop_) break;
        if (!working_ || stretch_ != seen || tid_ != tid || Clock::now() < due) continue;
        lock.unlock();
        const std::int64_t after = queuedNanos(tid);
        lock.lock();
        const auto half = std::chrono::duration_cast<std::chrono::nanoseconds>(options_.raiseAfter).count() / 2;
        const bool starved = before < 0 || after < 0 || after - before >= half;
        if (starved && working_ && stretch_ == seen && tid_ == tid && idle_.load(std::memory_order_relaxed)) {
            raiseLocked();
        }
    }
}

}  // namespace dv::toolkit
