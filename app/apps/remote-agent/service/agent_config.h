#pragma once
// An agent's configuration as the administrator saves it, and the agent
// configuration file handed to the agent machine.
#include <string>

#include "app/apps/remote-agent/model/remote_agent_models.h"
#include "app/apps/remote-agent/model/request/remote_agent_requests.h"
#include "app/apps/remote-agent/model/response/remote_agent_responses.h"

namespace dv::remoteagent {

// The eleven configuration values trimmed, checked and given their
// defaults; every other field of the agent is left for the caller.
// Throws dv::Error with the message shown to the administrator.
Agent normalizeAgent(const AgentSaveRequest& request);

// The credential with the agent configuration file: twelve keys in a fixed
// order. The controller URL must be an http or https address with a host.
AgentCredential credentialResult(const std::string& registrationToken, const std::string& controllerURL,
                                 const Agent& agent);

}  // namespace dv::remoteagent
