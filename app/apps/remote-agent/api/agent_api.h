#pragma once
// HTTP handlers of the agent protocol's register, heartbeat and disconnect
// routes and of the agent administration, bound to one AgentService.
#include <memory>
#include <string>
#include <string_view>

#include "app/apps/remote-agent/service/agent_service.h"
#include "core/http/context.h"

namespace dv::remoteagent {

// The token of an "Authorization: Bearer <token>" header: exactly two
// words, the first "Bearer" in any letter case; else "".
std::string bearerToken(std::string_view authorization);
// The address under which agents reach this server, from the request.
std::string requestControllerURL(const http::Context& ctx);

class AgentApi {
public:
    explicit AgentApi(std::shared_ptr<AgentService> agents) : agents_(std::move(agents)) {}

    // Agent protocol.
    void Register(http::Context& c);
    void Heartbeat(http::Context& c);
    void Disconnect(http::Context& c);

    // Administration.
    void Page(http::Context& c);
    void Get(http::Context& c);
    void Status(http::Context& c);
    void Events(http::Context& c);
    void Create(http::Context& c);
    void Update(http::Context& c);
    void RotateToken(http::Context& c);
    void SetStatus(http::Context& c);
    void Delete(http::Context& c);

private:
    std::shared_ptr<AgentService> agents_;
};

}  // namespace dv::remoteagent
