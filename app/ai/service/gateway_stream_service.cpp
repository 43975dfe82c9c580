// Streamed chats of the converted endpoints and the chat test: the upstream
// stream is opened on a context of its own (a client that leaves is noticed
// by a failed flush, and only then is the upstream stopped), the events are
// written on the request's thread, and the call is accounted once.
#include "app/ai/service/gateway_errors.h"
#include "app/ai/service/gateway_service.h"
#include "app/ai/service/gateway_stream.h"
#include "core/http/context.h"
#include "core/memory.h"
#include "llm/chat_model.h"

namespace dv::ai {

namespace {

void runStream(GatewayService& service, http::Context& ctx, const llm::ChatModel& model, const GatewayCall& call,
               const llm::GenerateParams& params, Dialect dialect) {
    llm::Context upstream = llm::Context().withCancel();
    std::unique_ptr<llm::ChunkStream> stream;
    try {
        stream = model.stream(upstream, params);
    } catch (const std::exception& e) {
        upstream.cancel();
        service.finishGatewayCall(call, service.buildCallLog(ctx.method(), ctx.ip(), call, 502, 0), {}, e.what());
        writeGatewayError(ctx, dialect, 502, gatewayCallClientError(e.what(), *call.target));
        return;
    }
    CallLog log = service.buildCallLog(ctx.method(), ctx.ip(), call, 200, 0);
    setEventStreamHeaders(ctx, call.requestId);
    auto source = chunkSource(std::move(stream));
    StreamWriterSettings settings;
    settings.requestId = call.requestId;
    settings.model = call.model;
    const RouteTarget& target = *call.target;
    settings.clientMessage = [&target](std::string_view message) { return gatewayCallClientError(message, target); };
    StreamSink sink = contextSink(ctx);
    // The stream may stay open for minutes: the stack that admission and
    // the database touched need not stay resident meanwhile.
    core::releaseUnusedStack();
    StreamOutcome outcome = dialect == Dialect::OpenAI ? writeOpenAIStream(*source, sink, settings)
                                                       : writeAnthropicStream(*source, sink, settings);
    upstream.cancel();
    log.StatusCode = outcome.status;
    service.finishGatewayCall(call, std::move(log), outcome.usage, outcome.error);
}

}  // namespace

void GatewayService::streamOpenAI(http::Context& ctx, const llm::ChatModel& model, const GatewayCall& call,
                                  const llm::GenerateParams& params) {
    runStream(*this, ctx, model, call, params, Dialect::OpenAI);
}

void GatewayService::streamAnthropic(http::Context& ctx, const llm::ChatModel& model, const GatewayCall& call,
                                     const llm::GenerateParams& params) {
    runStream(*this, ctx, model, call, params, Dialect::Anthropic);
}

}  // namespace dv::ai
