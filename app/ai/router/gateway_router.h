#pragma once
// The relay's public routes: the OpenAI- and Anthropic-compatible endpoints
// on the API base and the health check at the root.
namespace dv::http {
class Group;
}

namespace dv::ai {

class GatewayService;

// POST "/chat/completions", POST "/messages", GET "/models" on the API base.
void InitProtocolRouter(http::Group& base, GatewayService& service);
// GET "/healthz" at the root, ahead of the global middleware.
void InitHealthRouter(http::Group& root, GatewayService& service);

}  // namespace dv::ai
