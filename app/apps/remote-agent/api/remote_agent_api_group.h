#pragma once
#include "app/apps/remote-agent/api/agent_api.h"
#include "app/apps/remote-agent/api/conversation_api.h"
#include "app/apps/remote-agent/service/remote_agent_service_group.h"

namespace dv::remoteagent {

// The remote agent's handlers, each holding its service of one group.
struct RemoteAgentApiGroup {
    AgentApi agentApi;
    ConversationApi conversationApi;
};

RemoteAgentApiGroup NewRemoteAgentApiGroup(const RemoteAgentServiceGroup& services);
// The process-wide handlers over remoteAgentServiceGroup().
RemoteAgentApiGroup& remoteAgentApiGroup();

}  // namespace dv::remoteagent
