#pragma once
// One-shot timers on one heap and one thread. The timer thread only keeps
// time: each firing runs on a worker of its own pool, so a slow callback
// (network sends) never delays the expiries after it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "core/http/worker_pool.h"

namespace dv::core {

// Delayed calls as a component sees them, so that a test can hand it timers
// on a clock of its own.
class Timers {
public:
    using Id = uint64_t;  // never 0
    virtual ~Timers() = default;
    // Runs fn once after `delay`, on a thread that may block.
    virtual Id runAfter(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
    // True when the timer was still pending; it will not fire.
    virtual bool cancel(Id id) = 0;
};

class TimerQueue : public Timers {
public:
    using Clock = std::chrono::steady_clock;

    TimerQueue();
    // Cancels what is pending and waits for firings under way.
    ~TimerQueue();
    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;

    // Runs fn once at `at` (at once when that has passed). The thread starts
    // with the first timer, so a queue built before main costs nothing.
    Id schedule(Clock::time_point at, std::function<void()> fn);
    Id after(Clock::duration delay, std::function<void()> fn) { return schedule(Clock::now() + delay, std::move(fn)); }
    Id runAfter(std::chrono::milliseconds delay, std::function<void()> fn) override { return after(delay, std::move(fn)); }
    bool cancel(Id id) override;
    void cancelAll();
    std::size_t pending() const;

private:
    void run();

    mutable std::mutex mu_;
    std::condition_variable wake_;
    std::set<std::pair<Clock::time_point, Id>> due_;
    std::map<Id, std::pair<Clock::time_point, std::function<void()>>> timers_;
    Id nextId_ = 0;
    bool stopping_ = false;
    std::thread thread_;
    http::WorkerPool firings_;
};

}  // namespace dv::core
