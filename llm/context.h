#pragma once
#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace dv::llm {

// What an upstream call may be stopped by: cancellation by its owner (a
// client that left, a shutdown) and a deadline. Children see their parents'
// cancellation; cancelling a child leaves the parent alone. Copies share
// state, so a context is cheap to pass by value.
class Context {
public:
    using Clock = std::chrono::steady_clock;

    Context() = default;  // never cancelled, no deadline

    Context withCancel() const { return child(std::nullopt); }
    Context withDeadline(Clock::time_point at) const { return child(at); }
    Context withTimeout(std::chrono::milliseconds after) const { return child(Clock::now() + after); }

    // Cancels this context and its children; a no-op on the background one.
    void cancel() const {
        if (!state_) return;
        state_->flag.store(true, std::memory_order_release);
        std::lock_guard lock(state_->waitersMu);
        for (Waiter* w : state_->waiters) w->wake();
    }
    bool cancelled() const {
        for (const State* s = state_.get(); s; s = s->parent.get())
            if (s->flag.load(std::memory_order_acquire)) return true;
        return false;
    }
    std::optional<Clock::time_point> deadline() const {
        return state_ ? state_->deadline : std::nullopt;
    }
    bool expired() const {
        auto d = deadline();
        return d && Clock::now() >= *d;
    }
    bool done() const { return cancelled() || expired(); }

    // Sleeps for `d`, ending early when this context or one of its parents
    // is cancelled or the deadline passes. True when the whole time passed
    // with the context still live.
    bool waitFor(std::chrono::milliseconds d) const {
        auto until = Clock::now() + d;
        if (auto dl = deadline()) until = std::min(until, *dl);
        Waiter w;
        for (const State* s = state_.get(); s; s = s->parent.get()) {
            std::lock_guard lock(s->waitersMu);
            s->waiters.push_back(&w);
        }
        {
            std::unique_lock lock(w.mu);
            w.cv.wait_until(lock, until, [&] { return w.woken || cancelled(); });
        }
        for (const State* s = state_.get(); s; s = s->parent.get()) {
            std::lock_guard lock(s->waitersMu);
            std::erase(s->waiters, &w);
        }
        return !done();
    }

private:
    // A sleeper in waitFor, registered with its context and every parent so
    // that a cancel anywhere up the chain wakes it.
    struct Waiter {
        std::mutex mu;
        std::condition_variable cv;
        bool woken = false;
        void wake() {
            std::lock_guard lock(mu);
            woken = true;
            cv.notify_all();
        }
    };
    struct State {
        std::atomic<bool> flag{false};
        std::shared_ptr<const State> parent;
        std::optional<Clock::time_point> deadline;
        mutable std::mutex waitersMu;
        mutable std::vector<Waiter*> waiters;
    };

    Context child(std::optional<Clock::time_point> at) const {
        Context c;
        c.state_ = std::make_shared<State>();
        c.state_->parent = state_;
        auto inherited = deadline();
        if (inherited && (!at || *inherited < *at)) at = inherited;
        c.state_->deadline = at;
        return c;
    }

    std::shared_ptr<State> state_;
};

}  // namespace dv::llm
