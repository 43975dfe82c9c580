/*
 * Builds the agent service and the conversation service and wires them together. The conversation
 * service calls the agent service directly, while the agent service reaches back through two
 * hooks, one for status changes and one for token changes. The process-wide group is a
 * function-local static that is also touched during static initialisation.
 */
#include "app/apps/remote-agent/service/remote_agent_service_group.h"

namespace dv::remoteagent {

std::shared_ptr<RemoteAgentServiceGroup> NewRemoteAgentServiceGroup(AgentService::Clock clock,
                                                                    AgentService::Timeout livenessTimeout,
                                                                    std::chrono::milliseconds claimInterval) {
    auto group = std::make_shared<RemoteAgentServiceGroup>();
    group->agentService = std::make_shared<AgentService>(std::make_shared<AgentRepository>(),
                                                         std::make_shared<AgentEventBroker>(), clock,
                                                         std::move(livenessTimeout));
    // The agent service got a copy of the clock above, so it can be moved here; swapping the two
    // steps would hand the agent service an emptied one.
    group->conversationService = std::make_shared<ConversationService>(group->agentService, std::move(clock), claimInterval);
    // The hook holds the conversation service weakly: the group owns both.
    std::weak_ptr<ConversationService> conversations = group->conversationService;
    // The conversation service already owns the agent service, so a strong capture here would form
    // a cycle that keeps both alive. Once the conversation service is gone, the event is dropped.
    group->agentService->SetStatusChangeHandler([conversations](const Agent& agent, const std::string& previous) {
        if (auto c = conversations.lock()) c->handleAgentStatusChange(agent, previous);
    });
    group->agentService->SetTokenChangeHandler([conversations](int64_t agentId) {
        if (auto c = conversations.lock()) c->endStalePolls(agentId);
    });
    return group;
}

RemoteAgentServiceGroup& remoteAgentServiceGroup() {
    static const std::shared_ptr<RemoteAgentServiceGroup> group = NewRemoteAgentServiceGroup();
    return *group;
}

namespace {
// The reference exists for its initialiser, which builds the group at load instead of at the first
// call.
[[maybe_unused]] RemoteAgentServiceGroup& kBuiltAtLoad = remoteAgentServiceGroup();
}  // namespace

}  // namespace dv::remoteagent
