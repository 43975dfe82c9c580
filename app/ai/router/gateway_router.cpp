#include "app/ai/router/gateway_router.h"

#include "app/ai/service/gateway_service.h"
#include "core/http/router.h"

namespace dv::ai {

void InitProtocolRouter(http::Group& base, GatewayService& service) {
    GatewayService* s = &service;
    // The 8 MiB limit is the endpoints' own: an oversized body is refused
    // unread, in the endpoint's error format, before the key is looked at.
    auto chat = [s](http::Context& ctx) { s->ChatCompletions(ctx); };
    auto messages = [s](http::Context& ctx) { s->Messages(ctx); };
    base.post("/chat/completions", chat, http::RouteOptions::limit(kGatewayMaxBodyBytes, chat));
    base.post("/messages", messages, http::RouteOptions::limit(kGatewayMaxBodyBytes, messages));
    base.get("/models", [s](http::Context& ctx) { s->Models(ctx); });
}

void InitHealthRouter(http::Group& root, GatewayService& service) {
    GatewayService* s = &service;
    root.get("/healthz", [s](http::Context& ctx) { s->Healthz(ctx); });
}

}  // namespace dv::ai
