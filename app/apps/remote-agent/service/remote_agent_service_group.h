#pragma once
#include <memory>

#include "app/apps/remote-agent/service/agent_service.h"
#include "app/apps/remote-agent/service/conversation_service.h"

namespace dv::remoteagent {

// The remote agent's process-wide services. Built once before start-up
// proper: nothing here touches the configuration, the database or the
// logger until an operation runs.
struct RemoteAgentServiceGroup {
    std::shared_ptr<AgentService> agentService;
    std::shared_ptr<ConversationService> conversationService;
};

// The broker, the agent service (ORM repository, system clock, configured
// time-out) and the conversation service, with the conversation service's
// status-change hook installed. The clock, time-out and claim interval may
// be replaced.
std::shared_ptr<RemoteAgentServiceGroup> NewRemoteAgentServiceGroup(
    AgentService::Clock clock = nullptr, AgentService::Timeout livenessTimeout = nullptr,
    std::chrono::milliseconds claimInterval = kClaimInterval);

// The process-wide group, built on first use.
RemoteAgentServiceGroup& remoteAgentServiceGroup();

}  // namespace dv::remoteagent
