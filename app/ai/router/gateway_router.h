#pragma once
// The relay's public routes: the OpenAI- and Anthropic-compatible endpoints
// on the API base and the health check at the root.
namespace dv::http {
class Group;
}

namespace dv::ai {

class GatewayService;

// POST "/chat/completions", POST "/messages", GET "/models", the standard
// OpenAI endpoints ("/embeddings", "/images/generations", "/rerank",
// "/audio/speech") and POST "/audio/transcriptions" on the API base.
void InitProtocolRouter(http::Group& base, GatewayService& service);
// The raw pass-through: every method on "openai/*" of the "/ai-gateway/" group.
void InitGatewayProxyRouter(http::Group& aiGateway, GatewayService& service);
// The chat test: POST "gateway/chat" and "gateway/chat/stream" of the "/ai/" group.
void InitGatewayChatRouter(http::Group& ai, GatewayService& service);
// GET "/healthz" at the root, ahead of the global middleware.
void InitHealthRouter(http::Group& root, GatewayService& service);

}  // namespace dv::ai
