#pragma once
// The relay: the public OpenAI- and Anthropic-compatible endpoints, the
// model list, the health check and the internal generation. Every converted
// call runs the same road: body limit, parsing, admission (key checks,
// route pick, per-minute limits), the upstream call through the LLM client,
// the answer, and exactly one accounting.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/ai/model/ai_models.h"
#include "app/ai/model/request/ai_chat_params.h"
#include "app/ai/service/keys/spend_rule.h"
#include "app/ai/service/relay/gateway_errors.h"
#include "app/ai/service/relay/gateway_limits.h"
#include "app/ai/service/relay/gateway_proxy.h"
#include "app/ai/service/relay/gateway_route.h"
#include "llm/context.h"
#include "llm/types.h"

#include <nlohmann/json.hpp>

namespace dv::http {
class Context;
}
namespace dv::llm {
class ChatModel;
}

namespace dv::ai {

class CredentialVault;
class GatewayRepository;
class CallLogSink;
class HealthCheck;
struct ChatRequest;
struct AccessTokenUsageRecord;

inline constexpr size_t kGatewayMaxBodyBytes = 8u << 20;  // 8 MiB
// Larger chat bodies are parsed on a worker, not on the I/O thread.
inline constexpr size_t kIoThreadBodyBytes = 64u << 10;
inline constexpr const char* kRequestIDHeader = "X-AI-Gateway-Request-ID";
inline constexpr const char* kInternalPath = "/internal/ai-applications/code-review";

// An admitted call, from admission to its accounting.
struct GatewayCall {
    AccessToken token;
    RouteTargetPtr target;
    std::string model;          // as the client asked (trimmed)
    std::string upstreamModel;  // through the account's mapping
    std::string path;           // recorded in the call log
    std::string requestId;
    std::chrono::steady_clock::time_point startedAt;
    int64_t inputImages = 0;
};

struct InternalGenerateRequest {
    llm::Context Ctx;  // the caller's deadline; the default one has none
    int64_t AccessTokenID = 0;
    std::string Model;
    std::string SystemPrompt;
    std::string UserPrompt;
    int64_t MaxTokens = 0;
    std::string Path;  // kInternalPath when empty
};

class GatewayService {
public:
    GatewayService();
    ~GatewayService();
    GatewayService(const GatewayService&) = delete;
    GatewayService& operator=(const GatewayService&) = delete;

    // Set by the service group before first use; defaults are made on
    // first use when unset.
    std::shared_ptr<CredentialVault> vault;
    std::shared_ptr<GatewayRepository> repository;
    std::shared_ptr<CallLogSink> logSink;  // may stay absent: logs are then inserted at once

    // Limiter and breaker; put in place before the first call to replace
    // the in-process ones (tests inject clocks this way).
    void setLimiter(std::shared_ptr<RateLimiter> limiter);
    void setBreaker(std::shared_ptr<CircuitBreaker> breaker);
    // Route cache clock, for tests.
    void setRouteClock(RouteCache::SteadyClock now);

    // --- endpoints (each writes its own answer) -------------------------
    void ChatCompletions(http::Context& ctx);
    void Messages(http::Context& ctx);
    void Models(http::Context& ctx);
    // Answered from the connection's I/O thread once the ping has its
    // outcome or its bound has passed (gateway_health.h).
    void Healthz(http::Context& ctx);

    // Streamed chats (gateway_stream_service.cpp): open the upstream stream,
    // write the events, account the call. A stream that cannot open is
    // answered 502 in the dialect.
    void streamOpenAI(http::Context& ctx, const llm::ChatModel& model, const GatewayCall& call,
                      const llm::GenerateParams& params);
    void streamAnthropic(http::Context& ctx, const llm::ChatModel& model, const GatewayCall& call,
                         const llm::GenerateParams& params);

    // The raw pass-through (gateway_proxy_service.cpp). Writes the upstream
    // answer, or throws dv::Error with the refusal's status (none: 500).
    void ProxyOpenAI(const OpenAIProxyRequest& req);
    // ProxyOpenAI with its refusals answered as OpenAI error bodies.
    void proxyStandardOpenAI(http::Context& ctx, const std::string& path, size_t maxBodyBytes);
    void Embeddings(http::Context& ctx);
    void ImageGenerations(http::Context& ctx);
    void Rerank(http::Context& ctx);
    void AudioSpeech(http::Context& ctx);
    void AudioTranscriptions(http::Context& ctx);

    // The administrators' chat test (gateway_chat_test_service.cpp). Both
    // throw dv::Error with the client's message for refusals before the
    // upstream is asked.
    nlohmann::json AIChat(const AIChatParams& params);
    void AIChatStream(const AIChatParams& params);

    // The accounting of a finished call: its log (through the batching
    // writer when there is one) and the key's counters; neither failure
    // reaches the client.
    void saveCallLog(CallLog log);
    void recordAccessTokenUsage(const AccessTokenUsageRecord& record);
    // Both of the above: through the writer, which stores the log and the
    // usage in one transaction, when there is one.
    void recordCall(CallLog log, const AccessTokenUsageRecord& record);
    static AccessTokenUsageRecord usageRecord(int64_t tokenId, const CallLog& log, const BillingUsage& u);

    // One whole answer for another part of the system, charged to a key
    // and routed within the key's channel. Throws dv::Error (no status).
    std::string GenerateInternal(const InternalGenerateRequest& req);

    // Drops the cached route targets (after any provider, channel, account
    // or proxy change).
    void invalidateRouteTargets();
    uint64_t routeTargetsGeneration() const;

    // --- stages shared by every endpoint --------------------------------
    // Throws dv::Error(401) with the client's message.
    AccessToken authenticateGatewayToken(const http::Context& ctx);
    // Expiry and IP rule; throws dv::Error(401).
    void validateGatewayTokenAccess(std::string_view clientIp, const AccessToken& token);
    // Throws dv::Error with the refusal's status.
    GatewayCall prepareGatewayCall(const http::Context& ctx, const std::string& model, const std::string& path);
    GatewayCall prepareGatewayCallWithToken(const http::Context& ctx, const std::string& model,
                                            const std::string& path, AccessToken token);
    std::string gatewayRequestID(const http::Context& ctx);

    RouteSnapshotPtr loadRouteTargets();
    PickedRoute pickRouteForChannel(int64_t channelId, const std::string& model, RouteSnapshotPtr snapshot = nullptr);

    std::unique_ptr<llm::ChatModel> buildLanguageModel(const std::string& upstreamModel, const RouteTarget& target);

    CallLog buildCallLog(std::string_view method, std::string_view clientIp, const GatewayCall& call, int status,
                         int64_t latencyMs);
    // A call that failed before its upstream request went out, answered
    // 502 in the dialect with its accounting, which may wait for the
    // writer, left to a worker before the answer leaves: for the I/O thread,
    // where nothing may block. False (nothing done) on any other thread.
    bool answerFailedLater(http::Context& ctx, const GatewayCall& call, Dialect dialect, std::exception_ptr error);
    // The one accounting of an admitted call; `error` absent for success.
    void finishGatewayCall(const GatewayCall& call, CallLog log, const llm::Usage& usage,
                           const std::optional<CallFailure>& error);
    // Its first half, which never blocks: the per-minute tokens, the
    // breaker and the billing, written into `log`. Returns the key's usage;
    // the two go on to recordCall, or to offerCall first.
    AccessTokenUsageRecord settleGatewayCall(const GatewayCall& call, CallLog& log, const llm::Usage& usage,
                                             const std::optional<CallFailure>& error);
    // recordCall when it cannot block (the writer's queue has room): true
    // once the log and the usage are queued, false (with `log` untouched)
    // when they must go through recordCall.
    bool offerCall(CallLog& log, const AccessTokenUsageRecord& record);

    bool allowRate(const std::string& key, int64_t rpm, int64_t tpm, int64_t estimate);
    void recordRateTokens(const std::string& key, int64_t tokens);
    bool breakerOpen(int64_t channelId);
    void recordBreakerFailure(int64_t channelId);
    void recordBreakerSuccess(int64_t channelId);

    GatewayRepository& gatewayRepository();
    CredentialVault& credentialVault();

private:
    // The converted call after parsing: admission, the upstream call and
    // the answer in the client's dialect.
    void relayChat(http::Context& ctx, Dialect dialect, ChatRequest& req, const char* path);
    // The whole answer of relayChat without a thread waiting for it
    // (gateway_answer_service.cpp): the chat model, the provider options and
    // the upstream call, answered from the transfer loop's completion; false
    // when the context cannot take an http::AsyncBody, and nothing was done.
    bool answerAsync(http::Context& ctx, const GatewayCall& call, llm::GenerateParams& params, Dialect dialect);
    // authenticateGatewayToken; with `heldOnly`, nullopt when the key cannot
    // be told from memory alone (the index must read first).
    std::optional<AccessToken> lookupGatewayToken(const http::Context& ctx, bool heldOnly);
    // prepareGatewayCall for the I/O thread: nullopt, with nothing counted,
    // when a step would read the database (the key, the spend windows, the
    // route targets); refusals throw as there.
    std::optional<GatewayCall> admitFromMemory(const http::Context& ctx, const std::string& model,
                                               const std::string& path);
    // The model, quota, spend and per-minute checks of a found key, and
    // the route pick (from `routes` when given; the key's spend rule is
    // `rule` when given, read already); shared by the public and the
    // internal admission.
    PickedRoute admitToken(const AccessToken& token, const std::string& model, int64_t channelId,
                           RouteSnapshotPtr routes = nullptr, ParsedAccessTokenRateLimitRulePtr rule = nullptr);
    // The admitted call's record, its request ID and start time taken now.
    GatewayCall admittedCall(const http::Context& ctx, const std::string& model, const std::string& path,
                             AccessToken token, PickedRoute route);
    void ensureRuntimeComponents();

    std::once_flag runtimeOnce_;
    std::shared_ptr<RateLimiter> limiter_;
    std::shared_ptr<CircuitBreaker> breaker_;
    std::once_flag repositoryOnce_, vaultOnce_;
    std::unique_ptr<RouteCache> routes_;
    std::unique_ptr<HealthCheck> health_;  // last: its ping uses the rest
};

}  // namespace dv::ai
