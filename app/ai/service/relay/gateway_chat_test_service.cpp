// The administrators' chat test over the real relay road: the chosen key is
// admitted and charged exactly as a public chat-completions call would be.
#include "app/ai/service/relay/gateway_chat_test.h"
#include "app/ai/service/relay/gateway_convert.h"
#include "app/ai/service/gateway_repository.h"
#include "app/ai/service/relay/gateway_service.h"
#include "app/ai/service/vault.h"
#include "core/error.h"
#include "core/http/context.h"
#include "llm/chat_model.h"
#include "llm/provider.h"

namespace dv::ai {

namespace {

constexpr const char* kChatPath = "/v1/chat/completions";

// What the plain and the streamed test both need after admission. It owns the model, and the call
// in it has yet to be finished.
struct PreparedChat {
    std::unique_ptr<llm::ChatModel> model;
    GatewayCall call;
    llm::GenerateParams params;
};

// Validates and encodes the test, reads the body back as a ChatRequest, admits the key, routes the
// call and builds its model. Reading the body back applies the converter's own limits and trimming
// to the test too.
PreparedChat prepareAIChat(GatewayService& service, const AIChatParams& p) {
    if (!p.Ctx) throw dv::Error("聊天请求上下文不能为空");
    validateAIChatParams(&p);
    http::Context& ctx = *p.Ctx;

    std::string body = encodeAIChatRequest(p);
    // JSON escaping can enlarge the content: a newline takes two bytes, so messages within their 4
    // MiB total may still pass this limit.
    if (body.size() > kGatewayMaxBodyBytes) throw dv::Error("请求体超过 8 MiB 限制");
    ChatRequest req;
    try {
        req = parseOpenAIRequest(body);
    } catch (const std::exception& e) {
        throw dv::Error(e.what());
    }

    AccessToken token;
    try {
        token = service.gatewayRepository().FindAccessTokenByID(p.TokenID.int64());
    } catch (const std::exception&) {
        throw dv::Error("所选 API 密钥无效或已禁用");
    }
    PreparedChat out;
    try {
        service.validateGatewayTokenAccess(ctx.ip(), token);
        out.call = service.prepareGatewayCallWithToken(ctx, req.model, kChatPath, token);
    } catch (const std::exception& e) {
        throw dv::Error(e.what());  // the envelope shows the text; the status is dropped
    }
    const RouteTarget& target = *out.call.target;
    try {
        out.model = service.buildLanguageModel(out.call.upstreamModel, target);
    } catch (const std::exception& e) {
        std::string message = e.what();
        // The call is already prepared at this point, so it is finished with status 502 and no
        // usage before the error goes out.
        service.finishGatewayCall(out.call, service.buildCallLog(ctx.method(), ctx.ip(), out.call, 502, 0), {}, message);
        throw dv::Error(redactSensitiveText(message, routeSecrets(target)));
    }
    out.params = std::move(req.params);
    // Applied after the params are moved in, because it changes out.params to suit the target's
    // protocol.
    llm::applyGatewayProviderOptions(&out.params, target.provider.Protocol);
    return out;
}

// The steady clock keeps the duration right when the system time is changed during a call.
int64_t sinceMs(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

nlohmann::json GatewayService::AIChat(const AIChatParams& p) {
    PreparedChat chat = prepareAIChat(*this, p);
    http::Context& ctx = *p.Ctx;
    llm::GenerateResult result;
    // Held back rather than rethrown at once, so that the failed call is logged and finished
    // before the caller sees the error.
    std::optional<CallFailure> error;
    try {
        // Runs to its end even when the administrator leaves.
        result = chat.model->generate(llm::Context{}, chat.params);
    } catch (const std::exception& e) {
        error = callFailure(e);
    }
    // The duration is taken before finishing starts; a failure then changes the 200 to 502.
    CallLog log = buildCallLog(ctx.method(), ctx.ip(), chat.call, 200, sinceMs(chat.call.startedAt));
    if (error) {
        log.StatusCode = 502;
        finishGatewayCall(chat.call, std::move(log), {}, error);
        throw dv::Error(redactSensitiveText(error->text, routeSecrets(*chat.call.target)));
    }
    finishGatewayCall(chat.call, std::move(log), result.usage, std::nullopt);
    nlohmann::json answer = buildOpenAIResponse(chat.call.model, result);
    answer["request_id"] = chat.call.requestId;
    return answer;
}

void GatewayService::AIChatStream(const AIChatParams& p) {
    // Preparation failures are thrown from here, before streaming begins.
    PreparedChat chat = prepareAIChat(*this, p);
    streamOpenAI(*p.Ctx, *chat.model, chat.call, chat.params);
}

}  // namespace dv::ai
