#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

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
        if (state_) state_->flag.store(true, std::memory_order_release);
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

private:
    struct State {
        std::atomic<bool> flag{false};
        std::shared_ptr<const State> parent;
        std::optional<Clock::time_point> deadline;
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
