// The raw OpenAI pass-through and the standard OpenAI endpoints: the same
// admission as the converted endpoints, the request relayed almost as it
// came, the answer returned as it came, and the call accounted.
#include <chrono>

#include "app/ai/service/keys/call_log_sink.h"
#include "app/ai/service/relay/gateway_errors.h"
#include "app/ai/service/relay/gateway_proxy.h"
#include "app/ai/service/gateway_repository.h"
#include "app/ai/service/relay/gateway_service.h"
#include "app/ai/service/relay/gateway_transcription.h"
#include "app/ai/service/relay/gateway_usage.h"
#include "app/ai/service/pricing.h"
#include "app/ai/service/vault.h"
#include "core/error.h"
#include "core/http/context.h"
#include "core/log.h"
#include "toolkit/time.h"

namespace dv::ai {

namespace {

// Cap for each token term and for their sum in rateTokens, so the value handed to the limiters
// stays within 0 to 2147483647.
constexpr int64_t kMaxCount = 2147483647;
constexpr size_t kMaxLoggedErrorBytes = 1000;

int64_t sinceMs(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// prompt + completion + cache-read + cache-write, each clamped, the sum
// stopping at the cap.
int64_t rateTokens(const BillingUsage& u) {
    // The cap is tested by subtraction before the addition, so the sum can't pass it. With terms
    // 2147483000 and 1000, the second test compares 2147483000 with 2147482647 and returns the
    // cap. Negative counts add nothing.
    int64_t sum = 0;
    for (int64_t term : {u.promptTokens, u.completionTokens, u.cacheReadTokens, u.cacheWriteTokens}) {
        term = term < 0 ? 0 : term > kMaxCount ? kMaxCount : term;
        if (sum > kMaxCount - term) return kMaxCount;
        sum += term;
    }
    return sum;
}

// Gathers what one exchange needs from the chosen route. The key is the opened one held by the
// target, and an absent proxy means the call goes direct.
UpstreamEndpoint endpointOf(const RouteTarget& target) {
    UpstreamEndpoint e;
    e.baseURL = target.provider.BaseUrl;
    e.timeoutMs = target.provider.TimeoutMs;
    e.apiKey = target.account.ApiKey;
    e.channelName = target.channel.Name;
    e.proxy = egressProxy(target);
    return e;
}

}  // namespace

// Failures leave as exceptions, and this method touches the response only in its last four
// statements, so the caller has to write the error answer. An upstream status of 400 or above is
// not an exception: it is logged and relayed with its own body.
void GatewayService::ProxyOpenAI(const OpenAIProxyRequest& req) {
    if (!req.Ctx) throw dv::Error("代理请求上下文不能为空");
    http::Context& ctx = *req.Ctx;
    auto start = std::chrono::steady_clock::now();

    // The test for values below 1 comes before the cast, since a negative number cast to size_t
    // would become a huge limit. A body of exactly the limit is accepted.
    size_t limit = req.MaxBodyBytes < 1 ? kProxyDefaultBodyLimit : static_cast<size_t>(req.MaxBodyBytes);
    if (ctx.bodyTooLarge() || req.Body.size() > limit) throw dv::Error("请求体超过端点大小限制", 413);
    validateGatewayUpstream(req.Path);

    // The token is settled before the body is parsed for its model, and the same token is then
    // passed to admission.
    AccessToken token = authenticateGatewayToken(ctx);
    std::string contentType(ctx.header("Content-Type"));
    // The default serves both the model lookup here and the Content-Type sent upstream.
    if (contentType.empty()) contentType = "application/json";
    std::string model = parseRequestModelByContentType(req.Body, contentType);
    // Key rules, route pick and the per-minute limits, in admission's order;
    // the call carries the request ID.
    GatewayCall call = prepareGatewayCallWithToken(ctx, model, req.Path, token);
    // This is a reference into what call.target points at, so call has to stay alive, with its
    // target unchanged, until the end of the method.
    const RouteTarget& target = *call.target;

    // Local copies, because the two steps below may replace them; req.Path keeps the client's path
    // for the log.
    std::string path = req.Path;
    std::string body(req.Body);
    // When the names are equal the client's bytes go on unchanged. Otherwise body and content type
    // must be replaced together: a rebuilt multipart body has a new boundary, which the old header
    // would not name.
    if (call.upstreamModel != model) {
        try {
            auto rewritten = replaceRequestModelByContentType(req.Body, contentType, call.upstreamModel);
            body = std::move(rewritten.body);
            contentType = std::move(rewritten.contentType);
        } catch (const std::exception&) {
            throw dv::Error("请求体模型映射失败", 400);
        }
    }
    std::optional<std::string> qwenFormat;
    // Runs after the model mapping, so the adapter reads a body that already names the upstream
    // model.
    if (isQwenTranscriptionTarget(path, target.provider.Protocol)) {
        AdaptedRequest adapted;
        try {
            adapted = adaptQwenTranscriptionRequest(body, contentType);
        } catch (const std::exception& e) {
            throw dv::Error(e.what(), 400);
        }
        path = std::move(adapted.path);
        body = std::move(adapted.body);
        contentType = std::move(adapted.contentType);
        // Having a value here also marks the request as adapted, which is what makes a successful
        // answer get converted back below.
        qwenFormat = std::move(adapted.responseFormat);
    }
    // Has to be counted before the exchange, because the body is moved into it.
    int64_t inputImages = countRequestImages(body);

    llm::HttpResponse answer;
    std::optional<std::string> adaptedBody;  // what the client gets, when not the upstream's bytes
    std::optional<CallFailure> failure;
    try {
        answer = forwardToUpstream(endpointOf(target), ctx.method(), ctx.header("Accept"), path, std::move(body),
                                   contentType);
        // Upstream errors are passed on unconverted. On success only the headers are replaced in
        // answer; answer.body keeps the upstream's bytes, from which usage is read later. A
        // conversion that throws lands in the same catch as a failed exchange.
        if (answer.status < 400 && qwenFormat) {
            auto adapted = adaptQwenTranscriptionResponse(answer.body, answer.headers, *qwenFormat);
            adaptedBody = std::move(adapted.body);
            answer.headers = std::move(adapted.headers);
        }
    } catch (const std::exception& e) {
        failure = callFailure(e);
    }

    CallLog log = buildCallLog(ctx.method(), ctx.ip(), call, answer.status, sinceMs(start));
    log.Path = req.Path;
    BillingResult billing;
    // Set up front so that failed calls, for which no price is calculated, still log the channel's
    // multiplier.
    billing.multiplier = effectiveCostMultiplier(target.channel.CostMultiplier);
    auto secrets = routeSecrets(target);

    // The route's secrets are masked out of the error text before it is used anywhere. The log
    // gets at most 1000 bytes of it, the client the whole masked text with status 502.
    if (failure) {
        std::string masked = redactSensitiveText(failure->text, secrets);
        log.StatusCode = 502;
        log.Success = 2;
        log.ErrorMessage = truncateUTF8(masked, kMaxLoggedErrorBytes);
        applyBillingToLog(log, billing, BillingUsage{});
        // The usage record is derived from the log, so it must be built before the log is moved
        // away.
        AccessTokenUsageRecord record = usageRecord(call.token.ID, log, BillingUsage{});
        recordCall(std::move(log), record);
        // Failures marked local do not count against the channel's breaker.
        if (!failure->local) recordBreakerFailure(target.channel.ID);
        throw dv::Error(masked, 502);
    }

    // The upstream's answer is decoded once for its usage and, when the
    // client gets those bytes, its images.
    std::string& returned = adaptedBody ? *adaptedBody : answer.body;
    nlohmann::json doc;
    // A body that is not JSON, such as audio, does not fail the call: its usage stays at the
    // defaults.
    const bool decoded = http::parseJson(answer.body, doc);
    BillingUsage u = decoded ? parseUsageDocument(doc) : BillingUsage{};
    u.inputImages = inputImages;
    // An adapted answer is counted from the text the client gets; otherwise the document already
    // decoded is reused, and an undecodable answer counts as 0 images.
    u.outputImages = adaptedBody ? countResponseImages(returned) : decoded ? countResponseImagesOfDocument(doc) : 0;
    u = normalizeBillingUsage(u);
    int64_t tokens = rateTokens(u);
    // Tokens are known only after the answer, so both the token's and the channel's limiter are
    // charged here, for upstream error statuses too.
    recordRateTokens(tokenLimiterKey(call.token.ID), tokens);
    recordRateTokens(channelLimiterKey(target.channel.ID), tokens);
    // A status of 399 or less closes the call as a success and prices it. From 400 on, for example
    // 429, it counts against the breaker and billing keeps only its multiplier.
    if (answer.status < 400) {
        log.Success = 1;
        recordBreakerSuccess(target.channel.ID);
        billing = calculateModelBilling(call.model, call.upstreamModel, target.channel.CostMultiplier, *target.pricing, u);
    } else {
        log.Success = 2;
        log.ErrorMessage = truncateUTF8(redactSensitiveText(returned, secrets), kMaxLoggedErrorBytes);
        recordBreakerFailure(target.channel.ID);
    }
    applyBillingToLog(log, billing, u);
    AccessTokenUsageRecord record = usageRecord(call.token.ID, log, u);
    recordCall(std::move(log), record);

    copyUpstreamHeaders(ctx, answer);
    // Written after the upstream's headers, so the gateway's own request ID is the later write.
    ctx.setHeader(kRequestIDHeader, call.requestId);
    ctx.status(answer.status);
    // The body is moved out last, since the image count and the error log above still read it.
    ctx.send(std::move(returned));
}

// Turns exceptions from ProxyOpenAI into OpenAI-style error answers. The dv::Error handler comes
// first because only it has a status to use; a status of 0 becomes 500.
void GatewayService::proxyStandardOpenAI(http::Context& ctx, const std::string& path, size_t maxBodyBytes) {
    OpenAIProxyRequest req;
    req.Ctx = &ctx;
    req.Body = ctx.body();
    req.Path = path;
    req.MaxBodyBytes = static_cast<int64_t>(maxBodyBytes);
    try {
        ProxyOpenAI(req);
    } catch (const dv::Error& e) {
        writeGatewayError(ctx, Dialect::OpenAI, e.status() ? e.status() : 500, e.what());
    } catch (const std::exception& e) {
        writeGatewayError(ctx, Dialect::OpenAI, 500, e.what());
    }
}

// The paths of these endpoints are fixed and relative to the provider's base URL, so a query
// string on the client's request is not sent upstream.
void GatewayService::Embeddings(http::Context& ctx) { proxyStandardOpenAI(ctx, "/embeddings", kProxyDefaultBodyLimit); }
void GatewayService::ImageGenerations(http::Context& ctx) {
    proxyStandardOpenAI(ctx, "/images/generations", kProxyDefaultBodyLimit);
}
void GatewayService::Rerank(http::Context& ctx) { proxyStandardOpenAI(ctx, "/rerank", kProxyDefaultBodyLimit); }
void GatewayService::AudioSpeech(http::Context& ctx) { proxyStandardOpenAI(ctx, "/audio/speech", kProxyDefaultBodyLimit); }

// Checks the upload before the shared path runs. Size is tested first, so an oversized upload gets
// 413 and not a validation message. A refusal without a status becomes 400 here, where the shared
// path would answer 500.
void GatewayService::AudioTranscriptions(http::Context& ctx) {
    if (ctx.bodyTooLarge()) {
        writeGatewayError(ctx, Dialect::OpenAI, 413, "请求体超过端点大小限制");
        return;
    }
    try {
        validateAudioTranscriptionRequest(ctx.body(), ctx.header("Content-Type"));
    } catch (const dv::Error& e) {
        writeGatewayError(ctx, Dialect::OpenAI, e.status() ? e.status() : 400, e.what());
        return;
    }
    // Transcriptions pass their own body limit in place of the 8 MiB one.
    proxyStandardOpenAI(ctx, kTranscriptionPath, kTranscriptionBodyLimit);
}

}  // namespace dv::ai
