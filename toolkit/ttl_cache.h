#pragma once
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace dv {

// A thread-safe in-memory map whose entries expire a fixed time after they
// were stored. At most `capacity` entries are held: when full, expired
// entries go first, then the oldest, so memory stays bounded whatever the
// rate of stores.
template <class V>
class TtlCache {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    TtlCache(std::chrono::milliseconds ttl, size_t capacity, Now now = [] { return Clock::now(); })
        : ttl_(ttl), capacity_(capacity == 0 ? 1 : capacity), now_(std::move(now)) {}

    void put(const std::string& key, V value) {
        std::lock_guard lock(mu_);
        const auto t = now_();
        purge(t);
        while (entries_.size() >= capacity_ && !entries_.contains(key) && !order_.empty()) {
            dropOldest();
        }
        auto& e = entries_[key];
        e.value = std::move(value);
        e.expires = t + ttl_;
        e.serial = ++serial_;
        order_.push_back({key, e.serial});
    }

    // The live value, left in place.
    std::optional<V> get(const std::string& key) {
        std::lock_guard lock(mu_);
        auto it = entries_.find(key);
        if (it == entries_.end()) return std::nullopt;
        if (it->second.expires <= now_()) {
            entries_.erase(it);
            return std::nullopt;
        }
        return it->second.value;
    }

    // The live value, removed in the same step: two callers never both get it.
    std::optional<V> take(const std::string& key) {
        std::lock_guard lock(mu_);
        auto it = entries_.find(key);
        if (it == entries_.end()) return std::nullopt;
        std::optional<V> out;
        if (it->second.expires > now_()) out = std::move(it->second.value);
        entries_.erase(it);
        return out;
    }

    void clear() {
        std::lock_guard lock(mu_);
        entries_.clear();
        order_.clear();
    }

    size_t size() {
        std::lock_guard lock(mu_);
        purge(now_());
        return entries_.size();
    }

private:
    struct Entry {
        V value;
        Clock::time_point expires;
        uint64_t serial = 0;
    };
    struct Order {
        std::string key;
        uint64_t serial;
    };

    // Entries expire in store order (one lifetime for all), so the queue's
    // front is always the next to go; stale queue items (replaced or taken
    // keys) are skipped.
    void purge(Clock::time_point t) {
        while (!order_.empty()) {
            auto it = entries_.find(order_.front().key);
            if (it == entries_.end() || it->second.serial != order_.front().serial) {
                order_.pop_front();
            } else if (it->second.expires <= t) {
                entries_.erase(it);
                order_.pop_front();
            } else {
                break;
            }
        }
        // Keep the queue from growing without bound under take()/replace churn.
        if (order_.size() > 2 * capacity_ + 16) compact();
    }

    void dropOldest() {
        while (!order_.empty()) {
            auto o = std::move(order_.front());
            order_.pop_front();
            auto it = entries_.find(o.key);
            if (it != entries_.end() && it->second.serial == o.serial) {
                entries_.erase(it);
                return;
            }
        }
    }

    void compact() {
        std::deque<Order> kept;
        for (auto& o : order_) {
            auto it = entries_.find(o.key);
            if (it != entries_.end() && it->second.serial == o.serial) kept.push_back(std::move(o));
        }
        order_.swap(kept);
    }

    const std::chrono::milliseconds ttl_;
    const size_t capacity_;
    const Now now_;
    std::mutex mu_;
    std::unordered_map<std::string, Entry> entries_;
    std::deque<Order> order_;
    uint64_t serial_ = 0;
};

}  // namespace dv
