#pragma once
// Agents: registration, heartbeats and tokens of the agent protocol, the
// administrators' operations, liveness timers and agent events.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/apps/remote-agent/model/remote_agent_models.h"
#include "app/apps/remote-agent/model/request/remote_agent_requests.h"
#include "app/apps/remote-agent/model/response/remote_agent_responses.h"
#include "app/apps/remote-agent/service/agent_events.h"
#include "app/apps/remote-agent/service/agent_repository.h"
#include "app/apps/remote-agent/service/heartbeat_writer.h"
#include "core/db/page.h"
#include "core/http/worker_pool.h"
#include "core/timer.h"

namespace dv::remoteagent {

// Told of every published change of an agent's status: the agent after the
// change and its status before.
using StatusChangeHandler = std::function<void(const Agent& agent, const std::string& previousStatus)>;

// Told, on the changing thread and before the change answers, that the
// agent's token was replaced or cleared, or the agent disabled or deleted.
using TokenChangeHandler = std::function<void(int64_t agentId)>;

// `remote-agent.heartbeat-timeout-seconds`, read at each use; 0 or less is 30.
std::chrono::milliseconds configuredAgentLivenessTimeout();

class AgentService {
public:
    using Clock = std::function<int64_t()>;  // Unix milliseconds
    using Timeout = std::function<std::chrono::milliseconds()>;
    // Heartbeats are committed at most this often, those that arrive
    // meanwhile together: 10,000 agents are some fifty commits a second
    // rather than one for each disk flush.
    static constexpr std::chrono::milliseconds kHeartbeatTick{20};

    AgentService(std::shared_ptr<AgentRepository> repository, std::shared_ptr<AgentEventBroker> broker,
                 Clock clock = nullptr, Timeout livenessTimeout = nullptr);
    ~AgentService();

    // ---- agent protocol
    RegisterResult Register(const RegisterParams& params);
    using HeartbeatDone = std::function<void(HeartbeatResult result, std::exception_ptr error)>;
    // Refuses a missing token or a bad sample at once (throws); otherwise
    // queues the token's check and the write, done together in the writer's
    // transaction, and returns without blocking. `done` runs on a
    // short job once the write committed, the agent's liveness timer was
    // re-armed and its change published (the hook may be slow, so not on the
    // writer's thread), or with the error (an unknown or disabled agent's).
    void Heartbeat(const HeartbeatParams& params, HeartbeatDone done);
    Agent Authenticate(std::string_view token);
    // Authenticate for a token already digested; a token that does not work
    // throws TokenRefused, the store's failures their own errors.
    Agent authenticateDigest(std::string_view digest);
    bool Disconnect(std::string_view token);
    // A third of the liveness time-out, kept within 10 to 30 seconds.
    int64_t heartbeatIntervalSeconds();

    // ---- administration (SetStatus's and Delete's records refuse a 0 ID)
    AgentCredential Create(const AgentCreateParams& params);
    Agent Update(const AgentSaveRequest& request);
    AgentCredential RotateToken(const AgentRotateTokenParams& params);
    bool SetStatus(const AgentStatusRequest& request);
    bool Delete(const AgentDeleteRequest& request);
    db::PageResult<Agent> Page(const std::optional<AgentPageParams>& filter);
    AgentDetail Get(int64_t id);
    Agent Status(int64_t id);

    // ---- liveness
    // Arms a timer for every online or busy agent; throws the load's error.
    void StartLivenessTracking();
    // Stops and forgets every timer; stored statuses stay.
    void StopLivenessTracking();
    // Arms or re-arms the agent's timer, due a time-out after `lastSeenAt`;
    // a record armed for a later sign of life is left in place.
    void scheduleLivenessTimeout(int64_t agentId, int64_t lastSeenAt);
    void cancelLivenessTimeout(int64_t agentId);
    // How long from now a timer armed for `lastSeenAt` waits (0 when due).
    std::chrono::milliseconds livenessDelay(int64_t lastSeenAt) const;
    std::size_t livenessTimers() const;
    // The last-seen time the agent's timer is armed for, if it has one.
    std::optional<int64_t> livenessArmedFor(int64_t agentId) const;

    // ---- events
    void SetStatusChangeHandler(StatusChangeHandler handler);
    void SetTokenChangeHandler(TokenChangeHandler handler);
    // An "upsert" event; the hook runs, on this thread, when the status changed.
    void publishAgent(const Agent& agent, const std::string& previousStatus);
    // Reloads the agent first; a failed load is only logged.
    void publishAgentByID(int64_t agentId, const std::string& previousStatus);
    AgentEventBroker& broker() { return *broker_; }
    // Token changes told in this process so far: a poll that parks after
    // one it did not see has its token checked again.
    uint64_t tokenChanges() const { return tokenChanges_.load(); }
    AgentRepository& repository() { return *repository_; }

    int64_t now() const { return clock_(); }

private:
    struct LivenessRecord {
        core::TimerQueue::Id timer = 0;
        int64_t lastSeenAt = 0;
    };
    void expireAgent(int64_t agentId, int64_t lastSeenAt, const std::shared_ptr<LivenessRecord>& record);
    std::chrono::milliseconds livenessTimeout() const;
    // Runs the token-change hook, if one is installed.
    void tokenChanged(int64_t agentId);
    // Throws the refusal of a token whose agent's row changed after it was
    // read: "Agent 已禁用" for a disabled agent, else "Agent 令牌无效".
    [[noreturn]] void refusedAfterRead(int64_t agentId);

    std::shared_ptr<AgentRepository> repository_;
    std::shared_ptr<AgentEventBroker> broker_;
    Clock clock_;
    Timeout livenessTimeout_;
    std::atomic<bool> warnedInterval_{false};
    std::atomic<uint64_t> tokenChanges_{0};

    mutable std::shared_mutex hookMu_;
    StatusChangeHandler hook_;
    TokenChangeHandler tokenHook_;

    mutable std::mutex livenessMu_;
    std::unordered_map<int64_t, std::shared_ptr<LivenessRecord>> timers_;
    // Destroyed before the members above, so no firing outlives them.
    core::TimerQueue timerQueue_;
    // What follows a heartbeats' commit, one job a transaction; a few
    // threads, gone when idle.
    http::WorkerPool afterCommit_{http::WorkerPool::Options{.minThreads = 0,
                                                            .maxThreads = 4,
                                                            .idleTimeout = std::chrono::milliseconds(10000),
                                                            .threadName = "dv-heartbeats"}};
    // Drained first, its callbacks handing work to the pool above, which is
    // drained next, while the timers it arms can still be set. A commit's
    // events wake the streams once, when its job has published them all.
    HeartbeatWriter heartbeats_{[repository = repository_](
                                    std::vector<HeartbeatWrite>& batch) { return repository->RecordHeartbeats(batch); },
                                [this](std::function<void()> job) {
                                    afterCommit_.submit([this, job = std::move(job)] {
                                        AgentEventBroker::Batch events(*broker_);
                                        job();
                                    });
                                },
                                kHeartbeatTick};
};

}  // namespace dv::remoteagent
