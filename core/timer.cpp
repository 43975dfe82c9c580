/*
 * Keeps pending callbacks in two containers under one mutex: due_ sorts (time, id) pairs for the
 * timer thread, and timers_ finds a callback by its id, so a change to one needs the same change
 * to the other. schedule starts the thread with the first timer; run sleeps until the head of due_
 * and hands its callback to the pool. Ids grow, so equal times leave in the order they were
 * scheduled.
 */
#include "core/timer.h"

#include "toolkit/thread_name.h"

namespace dv::core {

TimerQueue::TimerQueue()
    : firings_(http::WorkerPool::Options{.minThreads = 0, .idleTimeout = std::chrono::milliseconds(10000),
                                         .threadName = "dv-timer-job"}) {}

TimerQueue::~TimerQueue() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        due_.clear();
        timers_.clear();
    }
    wake_.notify_all();
    // Joined before the members are destroyed, so run cannot submit to a pool that is gone.
    if (thread_.joinable()) thread_.join();
}

TimerQueue::Id TimerQueue::schedule(Clock::time_point at, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    Id id = ++nextId_;
    due_.emplace(at, id);
    timers_.emplace(id, std::make_pair(at, std::move(fn)));
    if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] {
            toolkit::nameThisThread("dv-timers");
            run();
        });
    // The thread sleeps until the earliest timer: one due later changes
    // nothing for it (a thousand re-armed liveness timers a second would
    // otherwise wake it a thousand times).
    if (due_.begin()->second == id) wake_.notify_all();
    return id;
}

bool TimerQueue::cancel(Id id) {
    std::lock_guard lock(mu_);
    auto it = timers_.find(id);
    if (it == timers_.end()) return false;
    due_.erase({it->second.first, id});
    timers_.erase(it);
    return true;
}

void TimerQueue::cancelAll() {
    std::lock_guard lock(mu_);
    due_.clear();
    timers_.clear();
}

std::size_t TimerQueue::pending() const {
    std::lock_guard lock(mu_);
    return timers_.size();
}

void TimerQueue::run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
        if (due_.empty()) {
            wake_.wait(lock);
            continue;
        }
        auto [at, id] = *due_.begin();
        // A wake-up proves nothing: the head may have been cancelled or overtaken, so the loop
        // reads it again.
        if (Clock::now() < at) {
            wake_.wait_until(lock, at);
            continue;
        }
        due_.erase(due_.begin());
        auto it = timers_.find(id);
        auto fn = std::move(it->second.second);
        timers_.erase(it);
        firings_.submit(std::move(fn));
    }
}

}  // namespace dv::core
