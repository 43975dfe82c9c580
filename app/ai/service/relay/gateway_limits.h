#pragma once
// Per-calendar-minute request and token limits of keys and channels, and the
// per-channel circuit breaker. Both live in process memory only; the clock
// can be injected so that tests move minutes and open periods at will.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace dv::ai {

using GatewayClock = std::function<std::chrono::system_clock::time_point()>;

class RateLimiter {
public:
    virtual ~RateLimiter() = default;
    virtual void AddTokens(const std::string& key, int64_t tokens) = 0;
    // rpm/tpm <= 0 mean no limit of that kind.
    virtual bool Allow(const std::string& key, int64_t rpm, int64_t tpm, int64_t estimate) = 0;
};

class CircuitBreaker {
public:
    virtual ~CircuitBreaker() = default;
    virtual bool Allow(int64_t channelId) = 0;
    virtual void RecordFailure(int64_t channelId) = 0;
    virtual void RecordSuccess(int64_t channelId) = 0;
};

// "token:<id>" and "channel:<id>".
std::string tokenLimiterKey(int64_t tokenId);
std::string channelLimiterKey(int64_t channelId);

class LocalRateLimiter : public RateLimiter {
public:
    explicit LocalRateLimiter(GatewayClock now = {});
    void AddTokens(const std::string& key, int64_t tokens) override;
    bool Allow(const std::string& key, int64_t rpm, int64_t tpm, int64_t estimate) override;

    // For tests: the counts of a key's current window (0 when it has none),
    // and the number of keys that still have a counter.
    int64_t requests(const std::string& key);
    int64_t tokens(const std::string& key);
    size_t size() const;

private:
    struct Counter {
        std::atomic<int64_t> window{0};
        std::atomic<int64_t> request{0};
        std::atomic<int64_t> tokens{0};
        std::mutex resetMu;
    };
    struct Shard {
        mutable std::shared_mutex mu;
        std::unordered_map<std::string, std::shared_ptr<Counter>> map;
    };
    static constexpr size_t kShards = 16;

    int64_t minute() const;
    Shard& shard(const std::string& key);
    std::shared_ptr<Counter> counter(const std::string& key, int64_t minute);
    std::shared_ptr<Counter> find(const std::string& key);
    void cleanup(int64_t minute);

    GatewayClock now_;
    std::atomic<int64_t> lastCleanup_{0};
    Shard shards_[kShards];
};

// Five failures with gaps of at most 60 s open a channel for 60 s after the
// last failure; the first check after that closes it with the count
// forgotten. Any success forgets the count.
class LocalCircuitBreaker : public CircuitBreaker {
public:
    static constexpr int kFailureThreshold = 5;
    static constexpr std::chrono::seconds kOpenPeriod{60};
    static constexpr std::chrono::seconds kFailureGap{60};

    explicit LocalCircuitBreaker(GatewayClock now = {});
    bool Allow(int64_t channelId) override;
    void RecordFailure(int64_t channelId) override;
    void RecordSuccess(int64_t channelId) override;

    // For tests: the failures counted for a channel (0 without a state).
    int failures(int64_t channelId);

private:
    struct State {
        std::mutex mu;
        int failures = 0;
        std::chrono::system_clock::time_point lastFailed{};
        std::chrono::system_clock::time_point openUntil{};
    };
    std::shared_ptr<State> find(int64_t channelId);

    GatewayClock now_;
    std::shared_mutex mu_;
    std::unordered_map<int64_t, std::shared_ptr<State>> states_;
};

}  // namespace dv::ai
