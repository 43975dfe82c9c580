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
    auto limited = [&](const char* path, void (GatewayService::*op)(http::Context&), std::size_t limit,
                       bool ioThread = false) {
        auto h = http::bind(service, op);
        auto options = http::RouteOptions::limit(limit, h);
        options.ioThread = ioThread;
        base.post(path, h, std::move(options));
    };
    // The two chat endpoints admit a call from memory on the connection's
    // I/O thread and hand it to a transfer loop; they defer to a worker for
    // whatever has to wait (a database read, a large body).
    limited("/chat/completions", &GatewayService::ChatCompletions, kGatewayMaxBodyBytes, true);
    limited("/messages", &GatewayService::Messages, kGatewayMaxBodyBytes, true);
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
    // On the I/O thread: the ping runs apart and the answer is written from there.
    http::RouteOptions onIoThread;
    onIoThread.ioThread = true;
    root.get("/healthz", http::bind(service, &GatewayService::Healthz), onIoThread);
}

}  // namespace dv::ai
