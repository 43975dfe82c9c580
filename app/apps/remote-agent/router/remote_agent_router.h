#pragma once
#include <memory>

#include "app/apps/remote-agent/api/agent_api.h"
#include "app/apps/remote-agent/api/conversation_api.h"
#include "app/apps/remote-agent/service/remote_agent_service_group.h"
#include "core/http/router.h"

namespace dv::remoteagent {

// The remote agent's two route groups, their handlers bound to one service
// group.
class RemoteAgentRouter {
public:
    explicit RemoteAgentRouter(RemoteAgentServiceGroup& services);

    // The agent protocol on base + "/remote-agent/"; no token middleware:
    // the services authenticate agents themselves.
    void InitAgentRouter(http::Group& group);
    // "agent/" and "conversation/" on base +
    // "/ai-applications/remote-agent/", behind the administration checks.
    void InitAdminRouter(http::Group& group);

private:
    std::shared_ptr<AgentApi> agentApi_;
    std::shared_ptr<ConversationApi> conversationApi_;
};

// The router of the process-wide service group.
RemoteAgentRouter& remoteAgentRouter();

}  // namespace dv::remoteagent
