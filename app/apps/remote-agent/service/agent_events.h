#pragma once
// The in-process fan-out of agent changes to the open agent-event streams.
// Publishing never waits: a full queue loses its oldest event.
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
#include <string>
#include <chrono>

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
void to_json(nlohmann::json& j, const AgentEvent& e);
// `json` when set, else the event as compact JSON.
std::string agentEventJson(const AgentEvent& e);

// One subscriber's bounded queue.
class AgentEventQueue {
public:
    static constexpr std::size_t kCapacity = 32;
    // Never blocks; when full, the oldest event makes room.
    void push(AgentEvent event);
    // The oldest event, waiting until `deadline` or a stop request.
    std::optional<AgentEvent> pop(std::chrono::steady_clock::time_point deadline, std::stop_token stop);
    std::optional<AgentEvent> tryPop();
    std::size_t size() const;

private:
    mutable std::mutex mu_;
    std::condition_variable_any ready_;
    std::deque<AgentEvent> events_;
};

class AgentEventBroker {
public:
    struct Subscription {
        std::shared_ptr<AgentEventQueue> queue;
        std::function<void()> cancel;  // acts once, however often called
    };
    Subscription subscribe();
    void publish(const AgentEvent& event);
    std::size_t subscribers() const;

private:
    mutable std::shared_mutex mu_;
    uint64_t nextID_ = 0;
    std::map<uint64_t, std::shared_ptr<AgentEventQueue>> subscribers_;
};

}  // namespace dv::remoteagent
