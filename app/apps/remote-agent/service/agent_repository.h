#pragma once
// The agent rows over the ORM on the global database handle. Every lookup
// reads live rows only; races are settled by conditional updates.
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/apps/remote-agent/model/remote_agent_models.h"
#include "app/apps/remote-agent/model/request/remote_agent_requests.h"
#include "core/db/page.h"
#include "toolkit/race_seam.h"

namespace dv::remoteagent {

// One heartbeat's writes: the agent's facts and the sample.
struct HeartbeatWrite {
    Agent agent;
    Heartbeat sample;
    // With a token digest, the agent is read by it in the transaction that
    // writes the heartbeat, and `fill` makes `agent` and `sample` of the row
    // (none: no live agent has that token) or throws to refuse the heartbeat.
    std::string tokenHash;
    std::function<void(std::optional<Agent> found, HeartbeatWrite& out)> fill;
    std::exception_ptr refused;  // what `fill` threw
};

class AgentRepository {
public:
    // Each throws db::RecordNotFound when no live row matches.
    Agent FindByRegistrationTokenHash(std::string_view digest);
    Agent FindByKey(std::string_view key);
    Agent FindByTokenHash(std::string_view digest);
    Agent Get(int64_t id);

    // The registration facts, status, current message and token, where the
    // row is still the one the registration checked: not disabled, with the
    // key and registration digest of `agent` and the current message `held`.
    // False when it no longer is.
    bool UpdateRegistration(const Agent& agent, int64_t held);
    // The heartbeats' facts and samples, in one transaction, their agents
    // first read by token where asked; per heartbeat whether it was written
    // (false: refused by its `fill`, the agent disabled, or its token
    // replaced or cleared since the read).
    std::vector<bool> RecordHeartbeats(std::vector<HeartbeatWrite>& batch);
    // Offline with no token, while the token is still the agent's.
    bool Disconnect(int64_t id, const std::string& tokenHash, int64_t now);
    // Puts the agent's interrupted turn right; true when it went back to the
    // queue (the agent keeps holding it), false when the agent was released.
    bool RecoverInterruptedTurn(int64_t agentId, int64_t messageId, int64_t now);
    // Whether the message is this agent's assistant message of a turn still
    // under way, so that an agent may claim it as its current one.
    bool IsRunningTurn(int64_t agentId, int64_t messageId);

    std::vector<Agent> ActiveAgents();
    struct OfflineChange {
        Agent agent;
        std::string previousStatus;
    };
    // Marks the agent offline when it is online or busy and not seen after
    // `lastSeenAt`; nothing when a newer sign of life reached the database.
    std::optional<OfflineChange> MarkAgentOffline(int64_t id, int64_t lastSeenAt, int64_t now);

    void Create(Agent& agent);
    // False when the agent registered since it was read and the key differs.
    bool UpdateConfiguration(const Agent& agent);
    // The new registration digest, the agent token cleared; false unless the
    // agent is still offline or disabled.
    bool UpdateRegistrationToken(int64_t id, const std::string& digest, int64_t now);
    // Disabling clears the token and holds only while no turn holds the
    // agent; returns the rows changed.
    int64_t SetStatus(int64_t id, std::string_view status, int64_t now);
    // The agent and every row of it, for real; "Agent 正在响应时不能删除"
    // when a turn holds it. Its rows go before the agent's own, in the order
    // the turns lock them (conversation, message, command, agent).
    void Delete(int64_t id);
    db::PageResult<Agent> Page(const AgentPageParams& filter);
    std::vector<Heartbeat> RecentHeartbeats(int64_t id, int64_t limit);
    std::vector<Conversation> RecentConversations(int64_t id, int64_t limit);

    // Named steps between this repository's and its service's checks and
    // writes, where a test holds a request.
    RaceSeam seam;
};

}  // namespace dv::remoteagent
