/*
 * Holds two in-memory guards: a limiter that counts requests and tokens per key and minute, and a
 * breaker that shuts a channel after repeated failures. In both, the map locks cover finding,
 * adding and removing entries, and entries are shared pointers, so a caller can go on using one
 * that has just been erased. The limiter's Allow() claims capacity up front, while AddTokens()
 * adds use without testing a limit. The breaker's Allow() only reads what RecordFailure() has
 * stored and clears it once the open period is over.
 */
#include "app/ai/service/relay/gateway_limits.h"

#include <vector>

namespace dv::ai {

namespace {
GatewayClock orSystemClock(GatewayClock now) {
    if (now) return now;
    return [] { return std::chrono::system_clock::now(); };
}
}  // namespace

std::string tokenLimiterKey(int64_t tokenId) { return "token:" + std::to_string(tokenId); }
std::string channelLimiterKey(int64_t channelId) { return "channel:" + std::to_string(channelId); }

// ------------------------------------------------------------ rate limiter

LocalRateLimiter::LocalRateLimiter(GatewayClock now) : now_(orSystemClock(std::move(now))) {}

// Whole minutes since the epoch: 125 s and 179 s both give 2, and at 180 s a new window starts.
int64_t LocalRateLimiter::minute() const {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
    return secs / 60;
}

LocalRateLimiter::Shard& LocalRateLimiter::shard(const std::string& key) {
    return shards_[std::hash<std::string>{}(key) % kShards];
}

std::shared_ptr<LocalRateLimiter::Counter> LocalRateLimiter::find(const std::string& key) {
    Shard& s = shard(key);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    return it == s.map.end() ? nullptr : it->second;
}

std::shared_ptr<LocalRateLimiter::Counter> LocalRateLimiter::counter(const std::string& key, int64_t minute) {
    std::shared_ptr<Counter> c = find(key);
    if (!c) {
        Shard& s = shard(key);
        std::unique_lock lock(s.mu);
        // Looked up again under the exclusive lock, since another thread may have added the key
        // after find() let go; both then count in the same Counter.
        auto& slot = s.map[key];
        if (!slot) slot = std::make_shared<Counter>();
        c = slot;
    }
    if (c->window.load(std::memory_order_acquire) != minute) {
        std::lock_guard lock(c->resetMu);
        // Tested again under resetMu, so that of several threads entering a new minute one clears
        // the counts and the others do not wipe what has been counted since.
        if (c->window.load(std::memory_order_acquire) != minute) {
            c->request.store(0);
            c->tokens.store(0);
            // Stored last, with release order: a thread whose acquire load sees the new minute
            // also sees the counts cleared.
            c->window.store(minute, std::memory_order_release);
        }
    }
    return c;
}

void LocalRateLimiter::cleanup(int64_t m) {
    int64_t last = lastCleanup_.load();
    if (last != 0 && m - last < 5) return;
    // One thread wins the exchange and sweeps; a thread that loses it returns.
    if (!lastCleanup_.compare_exchange_strong(last, m)) return;
    for (auto& s : shards_) {
        std::unique_lock lock(s.mu);
        for (auto it = s.map.begin(); it != s.map.end();) {
            // In minute 100 this drops windows up to 98 and keeps 99.
            if (it->second->window.load() < m - 1)
                it = s.map.erase(it);
            else
                ++it;
        }
    }
}

bool LocalRateLimiter::Allow(const std::string& key, int64_t rpm, int64_t tpm, int64_t estimate) {
    if (rpm <= 0 && tpm <= 0) return true;
    int64_t m = minute();
    auto c = counter(key, m);
    if (rpm > 0) {
        int64_t cur = c->request.load();
        // A failed exchange reloads cur, so the limit is tested against the fresh count. With rpm
        // 60, the 60th request passes and the 61st is refused.
        do {
            if (cur + 1 > rpm) return false;
        } while (!c->request.compare_exchange_weak(cur, cur + 1));
    }
    if (tpm > 0) {
        bool refused = false;
        int64_t cur = c->tokens.load();
        if (cur >= tpm) {
            refused = true;
        } else if (estimate > 0) {
            do {
                // With tpm 1000 and 900 counted, an estimate of 100 passes (1000) and one of 200
                // is refused (1100).
                if (cur + estimate > tpm) {
                    refused = true;
                    break;
                }
            } while (!c->tokens.compare_exchange_weak(cur, cur + estimate));
        } else if (c->tokens.load() >= tpm) {
            refused = true;
        }
        if (refused) {
            // Gives back the request claimed above, so a refusal for tokens uses up no request.
            if (rpm > 0) c->request.fetch_sub(1);
            return false;
        }
    }
    cleanup(m);
    return true;
}

void LocalRateLimiter::AddTokens(const std::string& key, int64_t tokens) {
    if (tokens <= 0) return;
    int64_t m = minute();
    counter(key, m)->tokens.fetch_add(tokens);
    cleanup(m);
}

int64_t LocalRateLimiter::requests(const std::string& key) {
    auto c = find(key);
    // A counter from an earlier minute keeps its old numbers until counter() resets it, so it has
    // to read as 0 here.
    return c && c->window.load() == minute() ? c->request.load() : 0;
}

int64_t LocalRateLimiter::tokens(const std::string& key) {
    auto c = find(key);
    return c && c->window.load() == minute() ? c->tokens.load() : 0;
}

size_t LocalRateLimiter::size() const {
    size_t n = 0;
    for (const auto& s : shards_) {
        std::shared_lock lock(s.mu);
        n += s.map.size();
    }
    return n;
}

// --------------------------------------------------------- circuit breaker

LocalCircuitBreaker::LocalCircuitBreaker(GatewayClock now) : now_(orSystemClock(std::move(now))) {}

std::shared_ptr<LocalCircuitBreaker::State> LocalCircuitBreaker::find(int64_t channelId) {
    std::shared_lock lock(mu_);
    auto it = states_.find(channelId);
    return it == states_.end() ? nullptr : it->second;
}

bool LocalCircuitBreaker::Allow(int64_t channelId) {
    auto st = find(channelId);
    if (!st) return true;
    bool ended = false;
    {
        std::lock_guard lock(st->mu);
        // At openUntil itself the check already passes.
        if (st->openUntil > now_()) return false;
        ended = st->openUntil != std::chrono::system_clock::time_point{};
    }
    if (ended) {
        std::unique_lock lock(mu_);
        auto it = states_.find(channelId);
        // Erased only if the map still holds this very state: another thread may have removed it
        // and a new failure put a fresh one in its place.
        if (it != states_.end() && it->second == st) states_.erase(it);
    }
    return true;
}

void LocalCircuitBreaker::RecordFailure(int64_t channelId) {
    std::shared_ptr<State> st = find(channelId);
    if (!st) {
        std::unique_lock lock(mu_);
        auto& slot = states_[channelId];
        if (!slot) slot = std::make_shared<State>();
        st = slot;
    }
    std::lock_guard lock(st->mu);
    auto now = now_();
    // A gap of exactly 60 s still counts on; after 61 s the count restarts at 1.
    if (st->lastFailed != std::chrono::system_clock::time_point{} && now - st->lastFailed > kFailureGap)
        st->failures = 0;
    ++st->failures;
    st->lastFailed = now;
    // A further failure within the gap keeps the count at or above the threshold and so moves the
    // end of the open period out again.
    if (st->failures >= kFailureThreshold) st->openUntil = now + kOpenPeriod;
}

void LocalCircuitBreaker::RecordSuccess(int64_t channelId) {
    {
        // A success on a channel without a state ends here and does not take the exclusive lock,
        // which would hold up checks of other channels.
        std::shared_lock lock(mu_);
        if (states_.find(channelId) == states_.end()) return;
    }
    std::unique_lock lock(mu_);
    states_.erase(channelId);
}

int LocalCircuitBreaker::failures(int64_t channelId) {
    auto st = find(channelId);
    if (!st) return 0;
    std::lock_guard lock(st->mu);
    return st->failures;
}

}  // namespace dv::ai
