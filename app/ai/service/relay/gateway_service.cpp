/*
 * Turns a chat request into a metered upstream model call and writes the result in the client's
 * dialect. The decoded request passes admission, which yields a GatewayCall holding key, route and
 * start time; after the upstream call, settling feeds the limiter, breaker and billing, and the
 * log and usage are stored. A chat handler may run twice, first on the I/O thread and then on a
 * worker, carrying the decoded body across. Limiter, breaker, repository and vault are created on
 * first use, so replacements must be set earlier. Costs queued in the log sink count during
 * admission.
 */
#include "app/ai/service/relay/gateway_service.h"

#include <cmath>
#include <set>

#include "app/ai/service/keys/access_token_key.h"
#include "app/ai/service/keys/call_log_sink.h"
#include "app/ai/service/relay/gateway_convert.h"
#include "app/ai/service/relay/gateway_health.h"
#include "app/ai/service/gateway_repository.h"
#include "app/ai/service/relay/gateway_usage.h"
#include "app/ai/service/keys/ip_rule.h"
#include "app/ai/service/model_list.h"
#include "app/ai/service/pricing.h"
#include "app/ai/service/keys/spend_rule.h"
#include "toolkit/strings.h"
#include "app/ai/service/vault.h"
#include "core/db/database.h"
#include "core/error.h"
#include "core/http/context.h"
#include "core/log.h"
#include "llm/chat_model.h"
#include "llm/provider.h"
#include "toolkit/time.h"

namespace dv::ai {

namespace {

constexpr int64_t kMaxCount = 2147483647;
constexpr size_t kMaxErrorBytes = 1000;
constexpr size_t kMaxRequestIDBytes = 80;

// Negative counts become 0 and oversized ones the cap: -5 gives 0 and 3000000000 gives 2147483647.
int64_t clampCount(int64_t v) { return v < 0 ? 0 : v > kMaxCount ? kMaxCount : v; }

// prompt + completion + cache-read + cache-write, stopping at the cap.
int64_t cappedTokenSum(const BillingUsage& u) {
    // Reasoning tokens are left out of this sum, though usageRecord still stores them.
    int64_t sum = 0;
    for (int64_t term : {u.promptTokens, u.completionTokens, u.cacheReadTokens, u.cacheWriteTokens}) {
        term = clampCount(term);
        // Comparing with the room left avoids adding past the cap. With 2000000000 summed and a
        // term of 500000000, the test is 2000000000 > 1647483647, so the cap is returned.
        if (sum > kMaxCount - term) return kMaxCount;
        sum += term;
    }
    return sum;
}

// The steady clock ignores changes to the system time, so a latency cannot turn negative when the
// wall clock is set back.
int64_t sinceMs(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// The status travels inside the dv::Error to whoever answers the client. Being noreturn, it can
// end a catch block or a branch without a value to return after it.
[[noreturn]] void refuse(int status, const std::string& message) { throw dv::Error(message, status); }

// What the I/O thread's run decoded, taken up by the worker's run after a
// deferral instead of decoding the body again.
struct DecodedChat {
    bool audio = false;  // relayed untouched by the pass-through
    ChatRequest request;
};

}  // namespace

// The loader and the ping ask for the repository inside their bodies, not at construction, so a
// repository or vault assigned after the service is built is the one they use. Both hold this
// instance's address.
GatewayService::GatewayService()
    : routes_(std::make_unique<RouteCache>([this] {
          RouteConfig config = gatewayRepository().LoadRouteConfig();
          return buildRouteTargets(config, credentialVault(), gatewayRepository());
      })),
      health_(std::make_unique<HealthCheck>([this] { gatewayRepository().Ping(); })) {}

// Defined here because HealthCheck is only forward-declared in the header, and its unique_ptr
// needs the complete type to destroy it.
GatewayService::~GatewayService() = default;

void GatewayService::setLimiter(std::shared_ptr<RateLimiter> limiter) { limiter_ = std::move(limiter); }
void GatewayService::setBreaker(std::shared_ptr<CircuitBreaker> breaker) { breaker_ = std::move(breaker); }

// Replaces the whole cache, so whatever the old one held is dropped. The swap takes no lock and
// belongs before the service handles requests.
void GatewayService::setRouteClock(RouteCache::SteadyClock now) {
    routes_ = std::make_unique<RouteCache>(
        [this] {
            RouteConfig config = gatewayRepository().LoadRouteConfig();
            return buildRouteTargets(config, credentialVault(), gatewayRepository());
        },
        std::move(now));
}

void GatewayService::ensureRuntimeComponents() {
    // Concurrent first callers wait until one of them has filled both pointers, and a limiter or
    // breaker set earlier is kept. Afterwards the pointers are read without a lock, so the setters
    // must not run alongside calls.
    std::call_once(runtimeOnce_, [this] {
        if (!limiter_) limiter_ = std::make_shared<LocalRateLimiter>();
        if (!breaker_) breaker_ = std::make_shared<LocalCircuitBreaker>();
    });
}

GatewayRepository& GatewayService::gatewayRepository() {
    // If creating the default throws, call_once leaves the flag unset and the next caller tries
    // again. The returned reference holds as long as the `repository` member is not reassigned.
    std::call_once(repositoryOnce_, [this] {
        if (!repository) repository = std::make_shared<OrmGatewayRepository>();
    });
    return *repository;
}

CredentialVault& GatewayService::credentialVault() {
    std::call_once(vaultOnce_, [this] {
        if (!vault) vault = newAESCredentialVault();
    });
    return *vault;
}

bool GatewayService::allowRate(const std::string& key, int64_t rpm, int64_t tpm, int64_t estimate) {
    // These wrappers are public and may be the first use of the service; without this call
    // limiter_ or breaker_ could still be null.
    ensureRuntimeComponents();
    return limiter_->Allow(key, rpm, tpm, estimate);
}
void GatewayService::recordRateTokens(const std::string& key, int64_t tokens) {
    ensureRuntimeComponents();
    limiter_->AddTokens(key, tokens);
}
bool GatewayService::breakerOpen(int64_t channelId) {
    ensureRuntimeComponents();
    // The breaker says whether the channel may be used, so its answer is inverted here.
    return !breaker_->Allow(channelId);
}
void GatewayService::recordBreakerFailure(int64_t channelId) {
    ensureRuntimeComponents();
    breaker_->RecordFailure(channelId);
}
void GatewayService::recordBreakerSuccess(int64_t channelId) {
    ensureRuntimeComponents();
    breaker_->RecordSuccess(channelId);
}

// ------------------------------------------------------------- routes

void GatewayService::invalidateRouteTargets() { routes_->invalidate(); }
uint64_t GatewayService::routeTargetsGeneration() const { return routes_->generation(); }
RouteSnapshotPtr GatewayService::loadRouteTargets() { return routes_->load(); }

PickedRoute GatewayService::pickRouteForChannel(int64_t channelId, const std::string& model,
                                                RouteSnapshotPtr snapshot) {
    // A caller that already holds a snapshot passes it in, and no load happens. Admission on the
    // I/O thread relies on that.
    if (!snapshot) snapshot = loadRouteTargets();
    return pickRoute(snapshot, channelId, model, [this](int64_t id) { return breakerOpen(id); });
}

// ----------------------------------------------------------- admission

void GatewayService::validateGatewayTokenAccess(std::string_view clientIp, const AccessToken& token) {
    // ExpireAt is in Unix milliseconds, and 0 means no expiry. A key whose expiry equals the
    // current millisecond is still accepted.
    if (token.ExpireAt > 0 && token.ExpireAt < toolkit::getNowUnixMilli()) refuse(401, "网关访问 Token 已过期");
    if (!accessTokenAllowsIP(clientIp, token.IpRule)) refuse(401, kTokenIPRefused);
}

AccessToken GatewayService::authenticateGatewayToken(const http::Context& ctx) {
    // Dereferencing needs no check: nullopt comes back only when heldOnly is set, so this call
    // yields a key or throws.
    return *lookupGatewayToken(ctx, false);
}

std::optional<AccessToken> GatewayService::lookupGatewayToken(const http::Context& ctx, bool heldOnly) {
    std::string presented;
    std::string_view auth = toolkit::trimAsciiSpace(ctx.header("Authorization"));
    if (!auth.empty()) {
        // A non-empty Authorization header decides the matter: "Basic abc" is refused even if
        // X-API-Key is also present. The value was trimmed first, so "Bearer " shrinks to six
        // characters and fails the length test.
        if (auth.size() < 7 || !toolkit::iequals(auth.substr(0, 7), "bearer "))
            refuse(401, "Authorization 仅支持 Bearer Token");
        presented = std::string(toolkit::trimAsciiSpace(auth.substr(7)));
    }
    if (presented.empty()) presented = std::string(toolkit::trimAsciiSpace(ctx.header("X-API-Key")));
    if (presented.empty()) refuse(401, "缺少网关访问 Token");
    AccessToken token;
    try {
        auto candidates = gatewayTokenLookupCandidates(presented);
        if (heldOnly) {
            std::optional<AccessToken> held;
            // False means memory alone cannot decide, and the caller must retry on a worker. True
            // with an empty `held` means the key was not found; the throw below lands in this
            // function's own catch and becomes the usual 401.
            if (!gatewayRepository().FindHeldAccessToken(candidates, held)) return std::nullopt;
            if (!held) throw Error(kNotFound);
            token = std::move(*held);
        } else {
            token = gatewayRepository().FindAccessToken(candidates);
        }
    } catch (const std::exception&) {
        // A database failure reads as an unknown key, like any other miss.
        refuse(401, "网关访问 Token 无效或已禁用");
    }
    // Kept outside the try so that the expiry and IP messages reach the client instead of the
    // generic one from the catch.
    validateGatewayTokenAccess(ctx.ip(), token);
    return token;
}

std::string GatewayService::gatewayRequestID(const http::Context& ctx) {
    std::string_view id = toolkit::trimAsciiSpace(ctx.header("X-Request-ID"));
    // The ID is later sent back in a response header, where a line break could split the headers.
    // IDs of 1 to 80 bytes are kept; one of 81 bytes is replaced, not shortened.
    if (!id.empty() && id.size() <= kMaxRequestIDBytes && id.find_first_of("\r\n") == std::string_view::npos)
        return std::string(id);
    return "gw-" + std::to_string(db::GetId());
}

PickedRoute GatewayService::admitToken(const AccessToken& token, const std::string& model, int64_t channelId,
                                       RouteSnapshotPtr routes, ParsedAccessTokenRateLimitRulePtr rule) {
    // Checks that need just the key come before the spend windows and the route, so a refused
    // model costs no database read. The statuses differ by cause: 403 model, 402 quota, 429 spend
    // or rate, 503 when the spend check or the route pick fails.
    if (!containsModel(token.Models, model)) refuse(403, "访问 Token 未授权该模型");
    // Calls handed to the writer and not yet stored count as spent already.
    const int64_t pending = logSink ? logSink->pendingCostMicroUSD(token.ID) : 0;
    if (pending > 0) {
        // The pending cost is added to a copy, which leaves the caller's token as it was read. A
        // key with 900 stored and 150 pending is tested as if 1050 were spent.
        AccessToken spentSoFar = token;
        AccessTokenUsageDelta d{.TokenID = token.ID, .CostMicroUSD = pending, .LastUsedAt = token.LastUsedAt};
        addUsageTo(spentSoFar, d);
        if (quotaExhausted(spentSoFar)) refuse(402, "访问 Token 成本额度已用尽");
    } else if (quotaExhausted(token)) {
        refuse(402, "访问 Token 成本额度已用尽");
    }
    if (!rule) rule = parsedAccessTokenRateLimitRule(token.RateLimitRule);
    std::string spent;
    try {
        spent = accessTokenRateLimitMessage(*rule, [&] {
            auto w = gatewayRepository().AccessTokenCostWindows(token.ID, toolkit::getNowUnixMilli());
            // Saturating addition: comparing with the room left keeps the sum from overflowing,
            // and a window that would pass kMaxMicroUSD stays at it.
            auto add = [pending](int64_t& v) { v = v > kMaxMicroUSD - pending ? kMaxMicroUSD : v + pending; };
            add(w.FiveHourMicroUSD);
            add(w.DayMicroUSD);
            add(w.SevenDayMicroUSD);
            return w;
        });
    } catch (const std::exception&) {
        // When the spend check cannot be completed the call is refused, not let through, because
        // nothing shows the key to be within its limit.
        refuse(503, "API 密钥消费限额校验失败");
    }
    if (!spent.empty()) refuse(429, spent);
    // The estimate is 0 because the token count is unknown before the answer. settleGatewayCall
    // reports the real count under the same limiter key, so a large answer weighs on the calls
    // that follow it.
    if (!allowRate(tokenLimiterKey(token.ID), token.Rpm, token.Tpm, 0)) refuse(429, "访问 Token 已触发限流");
    PickedRoute route;
    try {
        // A null `routes` makes the pick load the targets itself. A failed load and a failed pick
        // both end as 503.
        route = pickRouteForChannel(channelId, model, std::move(routes));
    } catch (const std::exception& e) {
        refuse(503, errorText(e.what()));
    }
    const Channel& ch = route.target->channel;
    // The channel's limit has to wait until here, since the channel is known only after the pick.
    if (!allowRate(channelLimiterKey(ch.ID), ch.Rpm, ch.Tpm, 0)) refuse(429, "渠道账号已触发限流");
    return route;
}

GatewayCall GatewayService::prepareGatewayCallWithToken(const http::Context& ctx, const std::string& model,
                                                        const std::string& path, AccessToken token) {
    ensureRuntimeComponents();
    PickedRoute route = admitToken(token, model, 0);
    return admittedCall(ctx, model, path, std::move(token), std::move(route));
}

GatewayCall GatewayService::admittedCall(const http::Context& ctx, const std::string& model, const std::string& path,
                                         AccessToken token, PickedRoute route) {
    GatewayCall call;
    call.token = std::move(token);
    call.target = std::move(route.target);
    call.upstreamModel = std::move(route.upstreamModel);
    call.model = model;
    call.path = path;
    call.requestId = gatewayRequestID(ctx);
    // The clock starts after admission, so the logged latency leaves out the key lookup and the
    // checks.
    call.startedAt = std::chrono::steady_clock::now();
    return call;
}

GatewayCall GatewayService::prepareGatewayCall(const http::Context& ctx, const std::string& model,
                                               const std::string& path) {
    ensureRuntimeComponents();
    AccessToken token = authenticateGatewayToken(ctx);
    return prepareGatewayCallWithToken(ctx, model, path, std::move(token));
}

std::optional<GatewayCall> GatewayService::admitFromMemory(const http::Context& ctx, const std::string& model,
                                                           const std::string& path) {
    ensureRuntimeComponents();
    std::optional<AccessToken> token = lookupGatewayToken(ctx, true);
    if (!token) return std::nullopt;
    // A rule that limits spend reads the windows from the database; an
    // unreadable one is refused by admission itself, without a read.
    ParsedAccessTokenRateLimitRulePtr rule = parsedAccessTokenRateLimitRule(token->RateLimitRule);
    // Every nullopt exit has to come before admitToken, which asks the limiters. The worker
    // repeats the whole admission through prepareGatewayCall, so giving up later would put one
    // request to the limiters twice.
    if (rule->readsSpend()) return std::nullopt;
    RouteSnapshotPtr routes = routes_->current();
    if (!routes) return std::nullopt;
    PickedRoute route = admitToken(*token, model, 0, std::move(routes), std::move(rule));
    return admittedCall(ctx, model, path, std::move(*token), std::move(route));
}

// ---------------------------------------------------------- the model

std::unique_ptr<llm::ChatModel> GatewayService::buildLanguageModel(const std::string& upstreamModel,
                                                                   const RouteTarget& target) {
    std::optional<llm::ProxyConfig> proxy = egressProxy(target);
    auto options = llm::gatewayHttpClientOptions(target.provider.TimeoutMs, proxy);
    options.headers.push_back({"X-AI-Gateway-Channel", target.channel.Name});
    auto http = std::make_shared<llm::HttpClient>(std::move(options));
    // Whitespace around the stored key is trimmed, as it would otherwise become part of the
    // credential sent upstream.
    return std::make_unique<llm::ChatModel>(llm::providerModelConfig(target.provider.Protocol, target.provider.BaseUrl,
                                                                     upstreamModel, std::string(toolkit::trimSpace(target.account.ApiKey)),
                                                                     std::move(http)));
}

// ----------------------------------------------------------- accounting

CallLog GatewayService::buildCallLog(std::string_view method, std::string_view clientIp, const GatewayCall& call,
                                     int status, int64_t latencyMs) {
    // Success, error text and billing are left to settleGatewayCall, which also overwrites the
    // latency given here. call.target must be set, since the provider and channel IDs are read
    // through it.
    CallLog log;
    log.RequestId = call.requestId;
    log.AccessTokenId = call.token.ID;
    log.ProviderId = call.target->provider.ID;
    log.ChannelId = call.target->channel.ID;
    log.Model = call.model;
    log.Path = call.path;
    log.Method = std::string(method);
    log.ClientIp = std::string(clientIp);
    log.StatusCode = status;
    log.LatencyMs = latencyMs;
    return log;
}

void GatewayService::finishGatewayCall(const GatewayCall& call, CallLog log, const llm::Usage& usage,
                                       const std::optional<CallFailure>& error) {
    // Settling comes first because it completes `log` in place; only then may the log be moved
    // away.
    AccessTokenUsageRecord record = settleGatewayCall(call, log, usage, error);
    recordCall(std::move(log), record);
}

AccessTokenUsageRecord GatewayService::settleGatewayCall(const GatewayCall& call, CallLog& log,
                                                         const llm::Usage& usage,
                                                         const std::optional<CallFailure>& error) {
    const RouteTarget& target = *call.target;
    log.LatencyMs = sinceMs(call.startedAt);

    BillingUsage u;
    u.promptTokens = usage.inputTokens;
    u.completionTokens = usage.outputTokens;
    u.reasoningTokens = usage.reasoningTokens;
    u.cacheReadTokens = usage.cacheReadTokens;
    u.cacheWriteTokens = usage.cacheWriteTokens;
    u.inputImages = call.inputImages;
    // Normalised before its first use, so the limiters, the billing and the stored usage all work
    // from the same counts.
    u = normalizeBillingUsage(u);

    int64_t rateTokens = cappedTokenSum(u);
    // Both limiters get the same number, under the keys admitToken tested. If the keys differed,
    // the tokens would never count against the limits that admission checks.
    recordRateTokens(tokenLimiterKey(call.token.ID), rateTokens);
    recordRateTokens(channelLimiterKey(target.channel.ID), rateTokens);

    BillingResult billing;
    billing.multiplier = effectiveCostMultiplier(target.channel.CostMultiplier);
    if (error) {
        log.Success = 2;
        // Secrets are removed before the text is cut. Cutting first could leave part of a secret
        // at the end, which redaction might no longer recognise.
        log.ErrorMessage = truncateUTF8(redactSensitiveText(error->text, routeSecrets(target)), kMaxErrorBytes);
        // A log built with 200 before the failure becomes 502, while a status already at 400 or
        // above, such as 504, is kept.
        if (log.StatusCode < 400) log.StatusCode = 502;
        // Failures marked local are not held against the channel; the others count toward its
        // breaker, which later route picks consult.
        if (!error->local) recordBreakerFailure(target.channel.ID);
    } else {
        log.Success = 1;
        if (log.StatusCode == 0) log.StatusCode = 200;
        recordBreakerSuccess(target.channel.ID);
        std::string upstream = target.accountModels.resolve(call.model).model;
        // Pricing runs for successful calls only. After a failure `billing` keeps its defaults
        // apart from the multiplier set above.
        billing = calculateModelBilling(call.model, upstream, target.channel.CostMultiplier, *target.pricing, u);
    }
    applyBillingToLog(log, billing, u);
    // Must follow applyBillingToLog, because the record takes its cost and its success flag from
    // the log.
    return usageRecord(call.token.ID, log, u);
}

bool GatewayService::offerCall(CallLog& log, const AccessTokenUsageRecord& record) {
    // Without a sink this is false, which sends the caller on to recordCall and its direct writes.
    return logSink && logSink->offerCall(log, record);
}

void GatewayService::recordCall(CallLog log, const AccessTokenUsageRecord& record) {
    if (!logSink) {
        // With no writer these are two separate writes. Each handles its own failure, so a lost
        // log does not stop the usage from being counted.
        saveCallLog(std::move(log));
        recordAccessTokenUsage(record);
        return;
    }
    // The log and the key's usage travel together: the writer stores both in
    // one transaction, and admission counts the usage until then.
    try {
        logSink->EnqueueCall(std::move(log), record);
    } catch (const std::exception&) {
        // The log was refused (a closed writer at shutdown, or the caller's
        // own insert of a full queue failed): it is lost, the usage still counts.
        recordAccessTokenUsage(record);
    }
}

AccessTokenUsageRecord GatewayService::usageRecord(int64_t tokenId, const CallLog& log, const BillingUsage& u) {
    AccessTokenUsageRecord r;
    r.TokenID = tokenId;
    // The log stores 1 for success and 2 for failure, so this must be compared with 1 and not read
    // as a boolean.
    r.Success = log.Success == 1;
    r.InputTokens = u.promptTokens;
    r.OutputTokens = u.completionTokens;
    r.ReasoningTokens = u.reasoningTokens;
    r.CacheReadTokens = u.cacheReadTokens;
    r.CacheWriteTokens = u.cacheWriteTokens;
    r.EffectiveCostMicroUSD = log.CostMicroUsd;
    r.OccurredAt = toolkit::getNowUnixMilli();
    return r;
}

void GatewayService::saveCallLog(CallLog log) {
    try {
        if (logSink) {
            logSink->Enqueue(std::move(log));
        } else {
            std::vector<CallLog> one{std::move(log)};
            gatewayRepository().CreateCallLogs(one);
        }
    } catch (const std::exception&) {
        // A log the writer refuses (closed at shutdown) is lost.
    }
}

void GatewayService::recordAccessTokenUsage(const AccessTokenUsageRecord& record) {
    try {
        gatewayRepository().RecordAccessTokenUsage(record);
    } catch (const std::exception& e) {
        // The error ends here: the call itself is already over, and a failed counter write must
        // not change its outcome.
        dv::log::error("AI 计费用量写入失败", {{"accessTokenId", std::to_string(record.TokenID)}, {"error", e.what()}});
    }
}

// ------------------------------------------------------------ endpoints

void GatewayService::ChatCompletions(http::Context& ctx) {
    if (ctx.bodyTooLarge() || ctx.body().size() > kGatewayMaxBodyBytes) {
        writeGatewayError(ctx, Dialect::OpenAI, 413, "请求体超过 8 MiB 限制");
        return;
    }
    // Filled when an earlier run on the I/O thread carried its result over; decoding and its size
    // check are then skipped.
    std::optional<DecodedChat> decodedChat = ctx.takeCarried<DecodedChat>();
    if (!decodedChat) {
        // A body of 65536 bytes is still decoded here, while one of 65537 is deferred. Nothing is
        // carried yet, so the worker starts from the raw body; deferToWorker returns false when it
        // does not defer, and decoding goes on.
        if (ctx.body().size() > kIoThreadBodyBytes && ctx.deferToWorker()) return;
        decodedChat.emplace();
        // When the scanner returns false the body goes through the full JSON parser, whose result
        // replaces whatever the scan left in the request.
        if (!scanOpenAIRequest(ctx.body(), decodedChat->request)) {
            nlohmann::json doc;
            const bool decoded = http::parseJson(ctx.body(), doc);
            decodedChat->audio = decoded && isAudioChatDocument(doc);
            if (!decodedChat->audio) {
                try {
                    // A body that does not decode is decoded again for the error's words.
                    decodedChat->request = decoded ? parseOpenAIDocument(std::move(doc)) : parseOpenAIRequest(ctx.body());
                } catch (const dv::Error& e) {
                    writeGatewayError(ctx, Dialect::OpenAI, 400, e.what());
                    return;
                }
            }
        }
    }
    if (decodedChat->audio) {
        // The pass-through waits for its answer on the thread.
        if (ctx.deferToWorker()) return ctx.carry(std::move(*decodedChat));
        // Chats with audio input are relayed untouched by the pass-through;
        // its refusals are answered as plain text.
        OpenAIProxyRequest proxied;
        proxied.Ctx = &ctx;
        proxied.Body = ctx.body();
        proxied.Path = "/chat/completions";
        ProxyOpenAI(proxied);
        return;
    }
    relayChat(ctx, Dialect::OpenAI, decodedChat->request, "/v1/chat/completions");
}

void GatewayService::Messages(http::Context& ctx) {
    if (ctx.bodyTooLarge() || ctx.body().size() > kGatewayMaxBodyBytes) {
        writeGatewayError(ctx, Dialect::Anthropic, 413, "请求体超过 8 MiB 限制");
        return;
    }
    std::optional<DecodedChat> decodedChat = ctx.takeCarried<DecodedChat>();
    if (!decodedChat) {
        if (ctx.body().size() > kIoThreadBodyBytes && ctx.deferToWorker()) return;
        decodedChat.emplace();
        try {
            // There is no audio branch in this dialect, so each body that parses goes to
            // relayChat.
            decodedChat->request = parseAnthropicRequest(ctx.body());
        } catch (const dv::Error& e) {
            writeGatewayError(ctx, Dialect::Anthropic, 400, e.what());
            return;
        }
    }
    relayChat(ctx, Dialect::Anthropic, decodedChat->request, "/v1/messages");
}

void GatewayService::relayChat(http::Context& ctx, Dialect dialect, ChatRequest& req, const char* path) {
    GatewayCall call;
    try {
        // A worker may wait for the database, so it takes the full admission; the I/O thread tries
        // the one that works from memory.
        if (!ctx.onIoThread()) {
            call = prepareGatewayCall(ctx, req.model, path);
        } else if (auto admitted = admitFromMemory(ctx, req.model, path)) {
            call = std::move(*admitted);
        } else {
            ctx.deferToWorker();  // a step of admission reads the database
            // `req` is moved out here, so nothing may use it afterwards. The handler's second run
            // gets it back through takeCarried and admits the call on the worker.
            ctx.carry(DecodedChat{.request = std::move(req)});
            return;
        }
    } catch (const dv::Error& e) {
        // An error without a status, which reads as 0, is answered as 503.
        writeGatewayError(ctx, dialect, e.status() ? e.status() : 503, e.what());
        return;
    }
    // llm::Usage supplies just the token counts, so the image count is taken from the request for
    // settleGatewayCall to bill.
    call.inputImages = req.inputImages;
    // This comes before the provider options are applied below, because answerAsync applies them
    // itself. When it returns false nothing was done, so they are still applied once.
    if (!req.stream && answerAsync(ctx, call, req.params, dialect)) return;
    const RouteTarget& target = *call.target;

    // Accounts for the call and answers it in one step, so a failing path calls this once and then
    // returns. The empty usage means no tokens are reported for the failed call.
    auto fail = [&](CallLog log, const CallFailure& failure) {
        log.StatusCode = 502;
        finishGatewayCall(call, std::move(log), {}, failure);
        writeGatewayError(ctx, dialect, 502, gatewayCallClientError(failure.text, target));
    };

    std::unique_ptr<llm::ChatModel> model;
    try {
        model = buildLanguageModel(call.upstreamModel, target);
    } catch (const std::exception& e) {
        // On the I/O thread this takes over both answer and accounting, so `fail` must not run as
        // well. On other threads it returns false and the code below does the work.
        if (answerFailedLater(ctx, call, dialect, std::current_exception())) return;
        fail(buildCallLog(ctx.method(), ctx.ip(), call, 502, 0), callFailure(e));
        return;
    }
    if (dialect == Dialect::OpenAI) llm::applyGatewayProviderOptions(&req.params, target.provider.Protocol);
    if (req.stream) {
        if (dialect == Dialect::OpenAI) {
            streamOpenAI(ctx, *model, call, req.params);
        } else {
            streamAnthropic(ctx, *model, call, req.params);
        }
        return;
    }

    // A context that no server drives: this thread waits for the answer.
    llm::GenerateResult result;
    std::optional<CallFailure> error;
    try {
        // Not tied to the client: an answer under way is finished and paid
        // for even when the client leaves; the client's time-out bounds it.
        result = model->generate(llm::Context{}, req.params);
    } catch (const std::exception& e) {
        error = callFailure(e);
    }
    CallLog log = buildCallLog(ctx.method(), ctx.ip(), call, 200, sinceMs(call.startedAt));
    if (error) {
        fail(std::move(log), *error);
        return;
    }
    finishGatewayCall(call, std::move(log), result.usage, std::nullopt);
    ctx.setHeader(kRequestIDHeader, call.requestId);
    ctx.status(200).jsonText(dialect == Dialect::OpenAI ? encodeOpenAIResponse(call.model, result)
                                                        : encodeAnthropicResponse(call.model, result));
}

void GatewayService::Models(http::Context& ctx) {
    AccessToken token;
    try {
        token = authenticateGatewayToken(ctx);
    } catch (const dv::Error& e) {
        writeGatewayError(ctx, Dialect::OpenAI, 401, e.what());
        return;
    }
    RouteSnapshotPtr snapshot;
    try {
        snapshot = loadRouteTargets();
    } catch (const std::exception& e) {
        writeGatewayError(ctx, Dialect::OpenAI, 500, e.what());
        return;
    }
    nlohmann::json data = nlohmann::json::array();
    std::set<std::string> listed;
    for (const RouteTarget& t : snapshot->targets) {
        std::vector<std::string> names;
        // A target whose account mapping could not be parsed adds no models to the list.
        if (!t.accountModels.parsed) continue;
        for (const auto& entry : t.accountModels.entries) names.push_back(entry.first);
        // The names come from the account's mapping, or from the provider's list when the mapping
        // is empty. If that leaves a single "*", the key's own list stands in for it.
        if (names.empty()) names = splitModels(t.provider.Models);
        if (names.size() == 1 && names.front() == "*") names = splitModels(token.Models);
        for (auto& name : names) {
            // The insert comes last, so a name is marked as listed only once it is allowed. If two
            // targets offer the same name, the first one supplies the owner and the creation time.
            if (name == "*" || !containsModel(token.Models, name) || !listed.insert(name).second) continue;
            // The OpenAI format gives `created` in seconds, so milliseconds are divided:
            // 1700000000000 becomes 1700000000.
            data.push_back({{"id", name}, {"object", "model"}, {"created", t.provider.CreatedAt / 1000},
                            {"owned_by", t.provider.Code}});
        }
    }
    ctx.status(200).json({{"object", "list"}, {"data", std::move(data)}});
}

void GatewayService::Healthz(http::Context& ctx) { health_->answer(ctx); }

// ------------------------------------------------------ internal calls

std::string GatewayService::GenerateInternal(const InternalGenerateRequest& req) {
    std::string model(toolkit::trimSpace(req.Model));
    // The texts are trimmed before the test, so a model or prompt made of spaces counts as
    // missing.
    if (req.AccessTokenID == 0 || model.empty() || toolkit::trimSpace(req.UserPrompt).empty())
        throw dv::Error("内部 AI 调用参数不完整");
    ensureRuntimeComponents();
    AccessToken token;
    try {
        token = gatewayRepository().FindAccessTokenByID(req.AccessTokenID);
    } catch (const std::exception&) {
        throw dv::Error("所选 API 密钥无效或已禁用");
    }
    // The bound channel is what confines the route pick below, so a key without one cannot be used
    // here.
    if (token.ChannelId == 0) throw dv::Error("API key must be bound to a channel for internal AI calls");
    if (token.ExpireAt > 0 && token.ExpireAt < toolkit::getNowUnixMilli()) throw dv::Error("网关访问 Token 已过期");
    PickedRoute route;
    try {
        route = admitToken(token, model, token.ChannelId);
    } catch (const dv::Error& e) {
        throw dv::Error(e.what());  // internal callers get plain errors
    }

    GatewayCall call;
    call.token = token;
    call.target = std::move(route.target);
    call.upstreamModel = std::move(route.upstreamModel);
    call.model = model;
    call.path = req.Path.empty() ? kInternalPath : req.Path;
    const RouteTarget& target = *call.target;

    std::unique_ptr<llm::ChatModel> chat;
    std::optional<std::string> buildError;
    try {
        chat = buildLanguageModel(call.upstreamModel, target);
    } catch (const std::exception& e) {
        buildError = e.what();
    }
    call.requestId = "review-" + std::to_string(db::GetId());
    call.startedAt = std::chrono::steady_clock::now();
    CallLog log = buildCallLog("INTERNAL", "127.0.0.1", call, 200, 0);
    // Reported only after the log exists, so a model that cannot be built is still accounted once,
    // like any other admitted call.
    if (buildError) {
        log.StatusCode = 502;
        finishGatewayCall(call, std::move(log), {}, buildError);
        throw dv::Error(*buildError);
    }

    llm::GenerateParams params;
    llm::Message user;
    user.parts.push_back(llm::ContentPart::textPart(req.UserPrompt));
    params.messages.push_back(std::move(user));
    params.system = req.SystemPrompt;
    // Zero or a negative limit leaves maxTokens at its default instead of sending it upstream.
    if (req.MaxTokens > 0) params.maxTokens = req.MaxTokens;
    llm::applyGatewayProviderOptions(&params, target.provider.Protocol);

    llm::GenerateResult result;
    try {
        // The caller's context is passed on, so its deadline bounds the upstream call; relayChat
        // uses a fresh context instead.
        result = chat->generate(req.Ctx, params);
    } catch (const std::exception& e) {
        log.StatusCode = 502;
        CallFailure failure = callFailure(e);
        finishGatewayCall(call, std::move(log), {}, failure);
        // The caller gets the failure text with the route's secrets removed, after the call has
        // been accounted.
        throw dv::Error(redactSensitiveText(failure.text, routeSecrets(target)));
    }
    finishGatewayCall(call, std::move(log), result.usage, std::nullopt);
    return std::string(toolkit::trimSpace(result.text));
}

}  // namespace dv::ai
