#pragma once
// The in-process fan-out of agent changes to the open agent-event streams.
// Publishing never waits: a full queue loses its oldest event, and the
// readers are woken by the broker's own thread.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <string>
#include <chrono>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/apps/remote-agent/model/remote_agent_models.h"

namespace dv::remoteagent {

struct AgentEvent {
    std::string action;  // "upsert" or "delete"
    Agent agent;
    std::string previousStatus;
    // Its compact JSON, made once by `publish` for every subscriber.
    std::shared_ptr<const std::string> json;
};
void to_json(nlohmann::ordered_json& j, const AgentEvent& e);
// `json` when set, else the event as compact JSON.
std::string agentEventJson(const AgentEvent& e);

// One subscriber's bounded queue. Every subscriber holds the same event,
// made once by `publish`: a hundred streams copy no agent.
class AgentEventQueue {
public:
    static constexpr std::size_t kCapacity = 32;
    // Never blocks; when full, the oldest event makes room. The reader is
    // not woken: `wake` does that.
    void append(std::shared_ptr<const AgentEvent> event);
    void wake();
    // The reader's own wake (a connection's), called by every wake; none
    // stops calling it.
    void onWake(std::function<void()> readerWake);
    std::shared_ptr<const AgentEvent> tryPop();
    // Moves every queued event, oldest first, to the end of `out`.
    void takeAll(std::vector<std::shared_ptr<const AgentEvent>>& out);
    std::size_t size() const;

private:
    mutable std::mutex mu_;
    std::deque<std::shared_ptr<const AgentEvent>> events_;
    std::function<void()> readerWake_;
};

class AgentEventBroker {
public:
    struct Subscription {
        std::shared_ptr<AgentEventQueue> queue;
        std::function<void()> cancel;  // acts once, however often called
    };
    ~AgentEventBroker();
    AgentEventBroker(const AgentEventBroker&) = delete;
    AgentEventBroker& operator=(const AgentEventBroker&) = delete;

    // Readers are woken at most once per `wakeEvery`, each wake bringing
    // what was published since: a thousand heartbeats a second then cost a
    // stream a hundred writes, not one each, and fill a third of its queue
    // between two wakes. Half a queue published sooner wakes them at once,
    // so that a burst is lost only by a reader that does not keep up.
    static constexpr std::chrono::milliseconds kWakeEvery{10};
    explicit AgentEventBroker(std::chrono::milliseconds wakeEvery = kWakeEvery) : wakeEvery_(wakeEvery) {}

    // While one lives, what this thread publishes to the broker is queued at
    // once but wakes the readers only at its end, as if published together
    // then: a commit's burst of events costs a stream one write, not one at
    // half a queue and another at the next round. A burst that reaches a
    // whole queue wakes them at once, before it displaces what they would
    // have read.
    class Batch {
    public:
        explicit Batch(AgentEventBroker& broker);
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

    private:
        friend class AgentEventBroker;
        AgentEventBroker& broker_;
        Batch* outer_;
        std::size_t held_ = 0;  // published, not yet counted for a wake
    };

    Subscription subscribe();
    // The event is in every queue when this returns; the readers wake soon after.
    void publish(const AgentEvent& event);
    std::size_t subscribers() const;

private:
    // Counts `n` published events towards the readers' next wake.
    void published(std::size_t n);
    void wakeReaders(std::stop_token stop);

    const std::chrono::milliseconds wakeEvery_;
    mutable std::shared_mutex mu_;
    uint64_t nextID_ = 0;
    std::map<uint64_t, std::shared_ptr<AgentEventQueue>> subscribers_;
    // Waking a hundred stream threads one by one held the publishing
    // request's answer up by milliseconds (the woken threads take the cores
    // from it); one wake of this thread is all a publisher pays.
    std::mutex wakeMu_;
    std::condition_variable_any wakeReady_;
    bool wakePending_ = false;
    std::size_t publishedSinceWake_ = 0;
    std::once_flag wakerStarted_;
    std::jthread waker_;  // last: stopped and joined before the rest goes
};

}  // namespace dv::remoteagent
