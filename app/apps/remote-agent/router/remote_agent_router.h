#pragma once
#include "app/apps/remote-agent/api/remote_agent_api_group.h"
#include "core/http/router.h"

namespace dv::remoteagent {

// The remote agent's two route groups. The handlers must outlive the router
// (the process-wide group does).
struct RemoteAgentRouter {
    // The agent protocol on base + "/remote-agent/"; no token middleware:
    // the services authenticate agents themselves.
    void InitAgentRouter(http::Group& group, RemoteAgentApiGroup& api) const;
    // "agent/" and "conversation/" on base +
    // "/ai-applications/remote-agent/", behind the administration checks.
    void InitAdminRouter(http::Group& group, RemoteAgentApiGroup& api) const;
};

const RemoteAgentRouter& remoteAgentRouter();

}  // namespace dv::remoteagent
