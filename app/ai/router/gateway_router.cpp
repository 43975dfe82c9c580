#include "app/ai/router/gateway_router.h"

#include "app/ai/service/relay/gateway_proxy.h"
#include "app/ai/service/relay/gateway_service.h"
#include "app/ai/service/relay/gateway_transcription.h"
#include "core/api/execute.h"
#include "core/api/response.h"
#include "core/http/router.h"

namespace dv::ai {

void InitProtocolRouter(http::Group& base, GatewayService& service) {
    // Bodies over an endpoint's limit (8 MiB for the two chat endpoints) are
    // refused unread by the endpoint itself, in its own error format, before
    // the key is looked at.
    auto limited = [&](const char* path, void (GatewayService::*op)(http::Context&), std::size_t limit) {
        auto h = http::bind(service, op);
        base.post(path, h, http::RouteOptions::limit(limit, h));
    };
    limited("/chat/completions", &GatewayService::ChatCompletions, kGatewayMaxBodyBytes);
    limited("/messages", &GatewayService::Messages, kGatewayMaxBodyBytes);
    base.get("/models", http::bind(service, &GatewayService::Models));
    limited("/embeddings", &GatewayService::Embeddings, kProxyDefaultBodyLimit);
    limited("/images/generations", &GatewayService::ImageGenerations, kProxyDefaultBodyLimit);
    limited("/rerank", &GatewayService::Rerank, kProxyDefaultBodyLimit);
    limited("/audio/speech", &GatewayService::AudioSpeech, kProxyDefaultBodyLimit);
    limited("/audio/transcriptions", &GatewayService::AudioTranscriptions, kTranscriptionBodyLimit);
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
    root.get("/healthz", http::bind(service, &GatewayService::Healthz));
}

}  // namespace dv::ai
