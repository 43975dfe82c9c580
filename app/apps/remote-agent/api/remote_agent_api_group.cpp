/*
 * Hands each handler its service from a service group, and keeps one process-wide set that is
 * built on the first call to remoteAgentApiGroup.
 */
#include "app/apps/remote-agent/api/remote_agent_api_group.h"

namespace dv::remoteagent {

RemoteAgentApiGroup NewRemoteAgentApiGroup(const RemoteAgentServiceGroup& services) {
    return RemoteAgentApiGroup{AgentApi(services.agentService), ConversationApi(services.conversationService)};
}

RemoteAgentApiGroup& remoteAgentApiGroup() {
    static RemoteAgentApiGroup group = NewRemoteAgentApiGroup(remoteAgentServiceGroup());
    return group;
}

}  // namespace dv::remoteagent
