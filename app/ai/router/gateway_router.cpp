#include "app/ai/router/gateway_router.h"

#include "app/ai/service/relay/gateway_proxy.h"
#include "app/ai/service/relay/gateway_service.h"
#include "app/ai/service/relay/gateway_transcription.h"
#include "core/api/execute.h"
#include "core/api/response.h"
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

    // Bodies over the endpoint's limit are refused unread by the endpoint
    // itself, in its own error format.
    auto standard = [&](const char* path, void (GatewayService::*op)(http::Context&)) {
        auto h = [s, op](http::Context& ctx) { (s->*op)(ctx); };
        base.post(path, h, http::RouteOptions::limit(kProxyDefaultBodyLimit, h));
    };
    standard("/embeddings", &GatewayService::Embeddings);
    standard("/images/generations", &GatewayService::ImageGenerations);
    standard("/rerank", &GatewayService::Rerank);
    standard("/audio/speech", &GatewayService::AudioSpeech);
    auto transcriptions = [s](http::Context& ctx) { s->AudioTranscriptions(ctx); };
    base.post("/audio/transcriptions", transcriptions, http::RouteOptions::limit(kTranscriptionBodyLimit, transcriptions));
}

void InitGatewayProxyRouter(http::Group& aiGateway, GatewayService& service) {
    GatewayService* s = &service;
    auto proxy = [s](http::Context& ctx) {
        OpenAIProxyRequest req;
        req.Ctx = &ctx;
        req.Body = ctx.body();
        req.Path = rawProxyPath(ctx);
        s->ProxyOpenAI(req);  // refusals: the default plain-text error answer
    };
    aiGateway.group("openai").all("/*", proxy, http::RouteOptions::limit(kProxyDefaultBodyLimit, proxy));
}

void InitGatewayChatRouter(http::Group& ai, GatewayService& service) {
    GatewayService* s = &service;
    auto parse = [](http::Context& ctx, AIChatParams& params) {
        auto err = api::bodyParserVerify(ctx, params, "AI Chat");
        params.Ctx = &ctx;
        return err;
    };
    auto gateway = ai.group("gateway");
    gateway.post("chat", [s, parse](http::Context& ctx) {
        AIChatParams params;
        auto err = parse(ctx, params);
        api::execute(ctx, [s](const AIChatParams& p) { return s->AIChat(p); }, params, err);
    });
    gateway.post("chat/stream", [s, parse](http::Context& ctx) {
        AIChatParams params;
        if (auto err = parse(ctx, params)) return api::failed(ctx, *err);
        try {
            s->AIChatStream(params);
        } catch (const std::exception& e) {
            api::failed(ctx, e.what());
        }
    });
}

void InitHealthRouter(http::Group& root, GatewayService& service) {
    GatewayService* s = &service;
    root.get("/healthz", [s](http::Context& ctx) { s->Healthz(ctx); });
}

}  // namespace dv::ai
