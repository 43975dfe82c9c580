#pragma once
// Timers on a clock that the test moves: nothing fires until advance()
// passes its time, and what falls due then runs on the advancing thread, in
// order of its time.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core/timer.h"
#include "support/eventually.h"

namespace dv::test {

class ManualTimers : public core::Timers {
public:
    Id runAfter(std::chrono::milliseconds delay, std::function<void()> fn) override {
        std::lock_guard lock(mu_);
        Id id = ++next_;
        pending_.emplace(id, Timer{now_ + delay, delay, std::move(fn)});
        asked_.push_back(delay);
        return id;
    }
    bool cancel(Id id) override {
        std::lock_guard lock(mu_);
        return pending_.erase(id) > 0;
    }

    // Moves the clock on by `d`, running what falls due meanwhile.
    void advance(std::chrono::milliseconds d) {
        std::chrono::milliseconds until;
        {
            std::lock_guard lock(mu_);
            now_ += d;
            until = now_;
        }
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard lock(mu_);
                auto due = pending_.end();
                for (auto it = pending_.begin(); it != pending_.end(); ++it)
                    if (it->second.at <= until && (due == pending_.end() || it->second.at < due->second.at)) due = it;
                if (due == pending_.end()) return;
                fn = std::move(due->second.fn);
                pending_.erase(due);
            }
            fn();
        }
    }
    // Runs the one pending timer: the clock moves on by its delay.
    void fireNext() {
        std::chrono::milliseconds left{0};
        {
            std::lock_guard lock(mu_);
            for (const auto& [id, t] : pending_)
                if (left.count() == 0 || t.at - now_ < left) left = t.at - now_;
        }
        advance(left);
    }

    std::size_t pending() const {
        std::lock_guard lock(mu_);
        return pending_.size();
    }
    // Waits until `n` timers are pending.
    bool waitPending(std::size_t n, std::chrono::milliseconds within = std::chrono::seconds(10)) const {
        return eventually([&] { return pending() == n; }, within);
    }
    // Every delay asked for so far, in order.
    std::vector<std::chrono::milliseconds> asked() const {
        std::lock_guard lock(mu_);
        return asked_;
    }

private:
    struct Timer {
        std::chrono::milliseconds at;
        std::chrono::milliseconds delay;
        std::function<void()> fn;
    };
    mutable std::mutex mu_;
    std::chrono::milliseconds now_{0};
    Id next_ = 0;
    std::map<Id, Timer> pending_;
    std::vector<std::chrono::milliseconds> asked_;
};

}  // namespace dv::test
