// The relay end to end: a real server on loopback, a real database, fake
// upstream providers speaking their wire formats.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/ai/model/ai_models.h"
#include "app/ai/router/gateway_router.h"
#include "app/ai/service/keys/access_token_index.h"
#include "app/ai/service/gateway_repository.h"
#include "app/ai/service/relay/gateway_service.h"
#include "app/ai/service/pricing.h"
#include "app/ai/service/vault.h"
#include "core/db/db.h"
#include "support/db_fixture.h"
#include "support/descriptors.h"
#include "support/fake_upstream.h"
#include "support/http_client.h"
#include "support/test_server.h"
#include "toolkit/time.h"

using namespace std::chrono_literals;
using dv::ai::AccessToken;
using dv::ai::CallLog;
using dv::ai::Channel;
using dv::ai::ChannelAccount;
using dv::ai::Provider;
using dv::test::FakeUpstream;
using dv::test::RecordedRequest;
using dv::test::Reply;
using nlohmann::json;

namespace {

const std::string kMasterKey = "relay-test-master-key-0123456789abcdef";

json openAIAnswer(const std::string& text, int prompt, int completion, const std::string& model = "up-model") {
    return {{"id", "chatcmpl-up"},
            {"object", "chat.completion"},
            {"model", model},
            {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", text}}}, {"finish_reason", "stop"}}}},
            {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", completion}, {"total_tokens", prompt + completion}}}};
}

// A manual wall clock for the breaker.
struct ManualClock {
    std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(1'700'000'000'000);
    dv::ai::GatewayClock fn() const {
        auto p = ms;
        return [p] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(p->load())); };
    }
    void advance(std::chrono::milliseconds d) const { ms->fetch_add(d.count()); }
};

class RelayGateway : public dv::test::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        dv::ai::registerAITables();
        dv::db::autoMigrate(db());
        vault = std::make_shared<dv::ai::AesCredentialVault>([] { return kMasterKey; });
        // The repository loses its database while `dbDown` is set.
        repo = std::make_shared<dv::ai::OrmGatewayRepository>(
            [this] { return dbDown ? nullptr : dv::ai::globalDatabase(); }, vault, &index);
        service = std::make_unique<dv::ai::GatewayService>();
        service->vault = vault;
        service->repository = repo;
        breaker = std::make_shared<dv::ai::LocalCircuitBreaker>(clock.fn());
        service->setBreaker(breaker);
        limiter = std::make_shared<dv::ai::LocalRateLimiter>(clock.fn());
        service->setLimiter(limiter);
        auto base = server.root().group("/v1");
        dv::ai::InitProtocolRouter(base, *service);
        auto root = server.root();
        dv::ai::InitHealthRouter(root, *service);
        server.start();
    }
    void TearDown() override {
        server.stop();
        DbTest::TearDown();
    }

    int64_t addProvider(const std::string& protocol, const std::string& baseUrl, const std::string& models = "") {
        Provider p;
        p.Name = p.Code = "p" + std::to_string(++seq);
        p.Protocol = protocol;
        p.BaseUrl = baseUrl;
        p.Models = models;
        p.TimeoutMs = 10000;
        p.Status = 1;
        db().create(p);
        return p.ID;
    }
    int64_t addChannel(int64_t provider, int64_t priority, int64_t weight, const std::string& pricing = "[]",
                       double multiplier = 1) {
        Channel c;
        c.ProviderId = provider;
        c.Name = "ch" + std::to_string(++seq);
        c.Priority = priority;
        c.Weight = weight;
        c.ModelPricing = pricing;
        c.CostMultiplier = multiplier;
        c.Status = 1;
        db().create(c);
        return c.ID;
    }
    int64_t addAccount(int64_t channel, const std::string& key, const std::string& models = "") {
        ChannelAccount a;
        a.ChannelId = channel;
        a.Name = "acc" + std::to_string(++seq);
        a.ApiKey = key;  // stored plain: the first load seals it
        a.Models = models;
        a.Status = 1;
        db().create(a);
        return a.ID;
    }
    // A key whose plain text is `plain`, adjusted by `edit` before saving.
    AccessToken addKey(const std::string& plain, const std::function<void(AccessToken&)>& edit = {}) {
        AccessToken t;
        t.Name = "key" + std::to_string(++seq);
        t.Token = vault->Encrypt(plain);
        t.Status = 1;
        if (edit) edit(t);
        db().create(t);
        index.clear();
        return t;
    }
    AccessToken key(int64_t id) { return db().getById<AccessToken>(id); }
    std::vector<CallLog> logs() { return db().query<CallLog>().orderBy("id").all(); }
    void setChannelLimits(int64_t channel, int64_t rpm, int64_t tpm) {
        db().query<Channel>().where("id = ?", channel).update({{"rpm", rpm}, {"tpm", tpm}});
        service->invalidateRouteTargets();
    }
    // A successful call of `keyId` costing `micro` in the spend windows.
    void addSpend(int64_t keyId, int64_t micro) {
        CallLog spent;
        spent.RequestId = "earlier-" + std::to_string(++seq);
        spent.AccessTokenId = keyId;
        spent.Success = 1;
        spent.CostMicroUsd = micro;
        db().create(spent);
    }
    int64_t keyRequests(int64_t keyId) { return limiter->requests(dv::ai::tokenLimiterKey(keyId)); }
    int64_t channelRequests(int64_t ch) { return limiter->requests(dv::ai::channelLimiterKey(ch)); }
    static std::string message(const dv::test::HttpResponse& r) {
        json body = json::parse(r.body, nullptr, false);
        return body.is_object() && body.contains("error") ? body["error"].value("message", "") : "";
    }

    dv::test::HttpResponse post(const std::string& path, const json& body, dv::test::Headers headers) {
        headers.push_back({"Content-Type", "application/json"});
        return dv::test::request(server.port, "POST", path, body.dump(), headers);
    }
    static dv::test::Headers bearer(const std::string& k) { return {{"Authorization", "Bearer " + k}}; }

    static json chat(const std::string& model = "gpt") {
        return {{"model", model}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
    }

    int seq = 0;
    ManualClock clock;  // the breaker's and the limiter's
    std::atomic<bool> dbDown{false};
    std::shared_ptr<dv::ai::LocalRateLimiter> limiter;
    std::shared_ptr<dv::ai::LocalCircuitBreaker> breaker;
    dv::ai::AccessTokenIndex index;
    std::shared_ptr<dv::ai::CredentialVault> vault;
    std::shared_ptr<dv::ai::GatewayRepository> repo;
    std::unique_ptr<dv::ai::GatewayService> service;
    dv::test::TestServer server;
};

TEST_P(RelayGateway, AdmissionRefusals) {
    FakeUpstream up([](const RecordedRequest&) { return Reply::json(200, openAIAnswer("ok", 3, 2)); });
    int64_t ch = addChannel(addProvider("openai", up.url(), "gpt, gpt-2"), 1, 1);
    addAccount(ch, "sk-upstream");
    addKey("sk-good");
    addKey("sk-expired", [](AccessToken& t) { t.ExpireAt = dv::toolkit::getNowUnixMilli() - 1000; });
    addKey("sk-ip", [](AccessToken& t) { t.IpRule = R"({"enabled":true,"whitelist":[],"blacklist":["127.0.0.1"]})"; });
    addKey("sk-model", [](AccessToken& t) {
        t.Models = "other";
        t.QuotaMicroUsd = 1;
        t.UsedMicroUsd = 1;
    });
    addKey("sk-quota", [](AccessToken& t) {
        t.QuotaMicroUsd = 100;
        t.UsedMicroUsd = 100;
    });
    auto spend = addKey("sk-spend", [](AccessToken& t) {
        t.RateLimitRule = R"({"enabled":true,"fiveHourAmount":0.001,"dayAmount":0,"sevenDayAmount":0})";
    });
    addKey("sk-badrule", [](AccessToken& t) { t.RateLimitRule = "{oops"; });
    addKey("sk-disabled", [](AccessToken& t) { t.Status = 2; });
    addSpend(spend.ID, 1000);
    size_t before = logs().size();

    struct Case {
        std::string name;
        std::string path;
        json body;
        dv::test::Headers headers;
        int status;
        std::string message;
    };
    json bigChat = chat();
    bigChat["messages"][0]["content"] = std::string(8u << 20, 'x');
    std::vector<Case> cases = {
        {"oversize before the key", "/v1/chat/completions", bigChat, {}, 413, "请求体超过 8 MiB 限制"},
        {"oversize messages", "/v1/messages", bigChat, {}, 413, "请求体超过 8 MiB 限制"},
        {"bad body", "/v1/chat/completions", {{"model", "gpt"}}, bearer("sk-good"), 400, "messages 数量必须在 1 到 256 之间"},
        {"no key", "/v1/chat/completions", chat(), {}, 401, "缺少网关访问 Token"},
        {"scheme only", "/v1/chat/completions", chat(), {{"Authorization", "Bearer"}, {"X-API-Key", "sk-good"}}, 401,
         "Authorization 仅支持 Bearer Token"},
        {"basic scheme", "/v1/chat/completions", chat(), {{"Authorization", "Basic abc"}, {"X-API-Key", "sk-good"}}, 401,
         "Authorization 仅支持 Bearer Token"},
        {"unknown key", "/v1/chat/completions", chat(), bearer("sk-nope"), 401, "网关访问 Token 无效或已禁用"},
        {"disabled key", "/v1/chat/completions", chat(), bearer("sk-disabled"), 401, "网关访问 Token 无效或已禁用"},
        {"expired", "/v1/chat/completions", chat(), bearer("sk-expired"), 401, "网关访问 Token 已过期"},
        {"ip refused", "/v1/chat/completions", chat(), bearer("sk-ip"), 401, "当前 IP 不允许使用此 API 密钥"},
        {"model before quota", "/v1/chat/completions", chat(), bearer("sk-model"), 403, "访问 Token 未授权该模型"},
        {"quota", "/v1/chat/completions", chat(), bearer("sk-quota"), 402, "访问 Token 成本额度已用尽"},
        {"spend window", "/v1/chat/completions", chat(), bearer("sk-spend"), 429, "API 密钥已达到 5 小时消费限额"},
        {"spend rule unreadable", "/v1/chat/completions", chat(), bearer("sk-badrule"), 503, "API 密钥消费限额校验失败"},
        {"no route", "/v1/chat/completions", chat("unknown"), bearer("sk-good"), 503, "没有可用的模型渠道"},
        {"anthropic dialect", "/v1/messages", {{"model", "gpt"}, {"max_tokens", 5}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}},
         bearer("sk-nope"), 401, "网关访问 Token 无效或已禁用"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = post(c.path, c.body, c.headers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_FALSE(r.hasHeader("X-AI-Gateway-Request-ID"));
        json body = json::parse(r.body, nullptr, false);
        const char* type = c.status < 500 ? "invalid_request_error" : "api_error";
        if (c.path == "/v1/messages") {
            EXPECT_EQ(body, json({{"type", "error"}, {"error", {{"type", type}, {"message", c.message}}}}));
        } else {
            EXPECT_EQ(body, json({{"error", {{"code", nullptr}, {"message", c.message}, {"type", type}}}}));
        }
    }
    EXPECT_EQ(logs().size(), before) << "refused calls leave no call log";
    EXPECT_EQ(up.requestCount(), 0u);

    // The accepted spellings of the key.
    for (const auto& h : std::vector<dv::test::Headers>{{{"Authorization", "bearer   sk-good"}},
                                                         {{"Authorization", "BEARER sk-good"}},
                                                         {{"Authorization", "  "}, {"X-API-Key", "sk-good"}}}) {
        auto r = post("/v1/chat/completions", chat(), h);
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.header("X-AI-Gateway-Request-ID").rfind("gw-", 0), 0u);
    }
    // The client's request ID is used when it fits.
    std::string id80(80, 'r');
    EXPECT_EQ(post("/v1/chat/completions", chat(), {{"Authorization", "Bearer sk-good"}, {"X-Request-ID", " " + id80 + " "}})
                  .header("X-AI-Gateway-Request-ID"),
              id80);
    EXPECT_EQ(post("/v1/chat/completions", chat(), {{"Authorization", "Bearer sk-good"}, {"X-Request-ID", id80 + "r"}})
                  .header("X-AI-Gateway-Request-ID")
                  .rfind("gw-", 0),
              0u);
    EXPECT_EQ(logs().size(), before + 5);
    EXPECT_EQ(logs().back().RequestId.rfind("gw-", 0), 0u);
}

// Quota before spend, spend before the key's per-minute limit, that before
// the route pick and the channel's limit; a call refused for want of a route
// or by the channel still uses one request of the key's minute.
TEST_P(RelayGateway, AdmissionOrderAndPerMinuteCounts) {
    FakeUpstream up([](const RecordedRequest&) { return Reply::json(200, openAIAnswer("ok", 1, 1)); });
    int64_t ch = addChannel(addProvider("openai", up.url(), "gpt"), 1, 1);
    addAccount(ch, "sk-upstream");
    const std::string spendRule = R"({"enabled":true,"fiveHourAmount":0.001,"dayAmount":0,"sevenDayAmount":0})";
    auto quotaAndSpend = addKey("sk-qs", [&](AccessToken& t) {
        t.QuotaMicroUsd = 500;
        t.UsedMicroUsd = 500;
        t.RateLimitRule = spendRule;
    });
    auto spendAndRate = addKey("sk-sr", [&](AccessToken& t) {
        t.RateLimitRule = spendRule;
        t.Rpm = 1;
    });
    addSpend(quotaAndSpend.ID, 1000);
    addSpend(spendAndRate.ID, 1000);
    auto k = addKey("sk-rpm", [](AccessToken& t) { t.Rpm = 4; });

    auto r = post("/v1/chat/completions", chat(), bearer("sk-qs"));
    EXPECT_EQ(r.status, 402);
    EXPECT_EQ(message(r), "访问 Token 成本额度已用尽");
    for (int i = 0; i < 2; ++i) {
        r = post("/v1/chat/completions", chat(), bearer("sk-sr"));
        EXPECT_EQ(r.status, 429);
        EXPECT_EQ(message(r), "API 密钥已达到 5 小时消费限额");
    }
    EXPECT_EQ(keyRequests(spendAndRate.ID), 0) << "a spend refusal comes before the minute is counted";

    r = post("/v1/chat/completions", chat("unknown"), bearer("sk-rpm"));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(message(r), "没有可用的模型渠道");
    EXPECT_EQ(keyRequests(k.ID), 1);

    setChannelLimits(ch, 1, 0);
    EXPECT_EQ(post("/v1/chat/completions", chat(), bearer("sk-rpm")).status, 200);
    for (int i = 0; i < 2; ++i) {
        r = post("/v1/chat/completions", chat(), bearer("sk-rpm"));
        EXPECT_EQ(r.status, 429);
        EXPECT_EQ(message(r), "渠道账号已触发限流");
    }
    EXPECT_EQ(keyRequests(k.ID), 4);
    EXPECT_EQ(channelRequests(ch), 1);
    r = post("/v1/chat/completions", chat("unknown"), bearer("sk-rpm"));
    EXPECT_EQ(r.status, 429) << "the key's limit comes before the route pick";
    EXPECT_EQ(message(r), "访问 Token 已触发限流");
    EXPECT_EQ(up.requestCount(), 1u);
    EXPECT_EQ(logs().size(), 3u) << "two spend rows and the one admitted call";

    clock.advance(60s);  // a new calendar minute
    EXPECT_EQ(post("/v1/chat/completions", chat(), bearer("sk-rpm")).status, 200);
}

// The tokens of every finished call, failed ones included, fill the key's
// and the channel's minute: prompt + completion + cache-read + cache-write,
// stopping at 2^31 - 1.
TEST_P(RelayGateway, FinishedCallsFillTheTokenWindows) {
    FakeUpstream up([](const RecordedRequest&) {
        json a = openAIAnswer("ok", 500, 200);
        a["usage"]["prompt_tokens_details"] = {{"cached_tokens", 100}};
        return Reply::json(200, a);
    });
    int64_t ch = addChannel(addProvider("compat", up.url()), 1, 1);
    addAccount(ch, "sk-upstream");
    setChannelLimits(ch, 0, 2000);
    auto k = addKey("sk-tpm", [](AccessToken& t) {
        t.Tpm = 1000;
        t.Rpm = 10;
    });
    const std::string keyWindow = dv::ai::tokenLimiterKey(k.ID), channelWindow = dv::ai::channelLimiterKey(ch);

    ASSERT_EQ(post("/v1/chat/completions", chat(), bearer("sk-tpm")).status, 200);
    EXPECT_EQ(logs().back().CacheReadTokens, 100);
    EXPECT_EQ(limiter->tokens(keyWindow), 700) << "400 prompt + 200 completion + 100 cache-read";
    EXPECT_EQ(limiter->tokens(channelWindow), 700);
    ASSERT_EQ(post("/v1/chat/completions", chat(), bearer("sk-tpm")).status, 200) << "a window under its limit admits a call of any size";
    EXPECT_EQ(limiter->tokens(keyWindow), 1400);
    auto r = post("/v1/chat/completions", chat(), bearer("sk-tpm"));
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(message(r), "访问 Token 已触发限流");
    EXPECT_EQ(keyRequests(k.ID), 2) << "a token refusal gives its request back";

    // A failed call adds its tokens too; the sum stops at the cap.
    auto other = addKey("sk-other");
    dv::ai::GatewayCall call;
    call.token = other;
    call.target = service->pickRouteForChannel(ch, "gpt").target;
    call.model = "gpt";
    call.path = "/v1/chat/completions";
    call.requestId = "failed-1";
    call.startedAt = std::chrono::steady_clock::now();
    dv::llm::Usage huge;
    huge.inputTokens = 2'000'000'000;
    huge.outputTokens = 2'000'000'000;
    huge.cacheWriteTokens = 5;
    service->finishGatewayCall(call, service->buildCallLog("POST", "127.0.0.1", call, 502, 0), huge,
                               std::string("stream broke"));
    EXPECT_EQ(limiter->tokens(dv::ai::tokenLimiterKey(other.ID)), 2147483647);
    EXPECT_EQ(limiter->tokens(channelWindow), 1400 + 2147483647LL);
    EXPECT_EQ(logs().back().Success, 2);
    r = post("/v1/chat/completions", chat(), bearer("sk-other"));
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(message(r), "渠道账号已触发限流");

    clock.advance(60s);
    EXPECT_EQ(post("/v1/chat/completions", chat(), bearer("sk-tpm")).status, 200);
    EXPECT_EQ(up.requestCount(), 3u);
}

TEST_P(RelayGateway, WholeAnswerIsBilledAndLogged) {
    FakeUpstream up([](const RecordedRequest&) { return Reply::json(200, openAIAnswer("hello", 1000, 500, "gpt-up")); });
    std::string pricing =
        R"([{"model":"gpt-up","tokenPriceUnit":"perMillion","inputPricePerMTokens":2,"outputPricePerMTokens":8}])";
    int64_t provider = addProvider("OpenAI ", up.url());
    int64_t ch = addChannel(provider, 1, 1, pricing, 1.5);
    addAccount(ch, "sk-upstream-secret", R"({"gpt":"gpt-up"})");
    auto k = addKey("sk-good");

    auto r = post("/v1/chat/completions", chat(), {{"Authorization", "Bearer sk-good"}, {"X-Request-ID", "req-1"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("X-AI-Gateway-Request-ID"), "req-1");
    json a = json::parse(r.body);
    EXPECT_EQ(a["choices"][0]["message"]["content"], "hello");
    EXPECT_EQ(a["model"], "gpt-up");
    EXPECT_EQ(a["usage"]["prompt_tokens"], 1000);
    // Protocol "openai" speaks Chat Completions on this endpoint, upstream model mapped.
    RecordedRequest got = up.last();
    EXPECT_EQ(got.path, "/v1/chat/completions");
    EXPECT_EQ(got.header("Authorization"), "Bearer sk-upstream-secret");
    EXPECT_EQ(got.header("X-AI-Gateway-Channel"), db().getById<Channel>(ch).Name);
    EXPECT_EQ(got.json()["model"], "gpt-up");

    auto all = logs();
    ASSERT_EQ(all.size(), 1u);
    const CallLog& log = all[0];
    EXPECT_EQ(log.RequestId, "req-1");
    EXPECT_EQ(log.AccessTokenId, k.ID);
    EXPECT_EQ(log.ProviderId, provider);
    EXPECT_EQ(log.ChannelId, ch);
    EXPECT_EQ(log.Model, "gpt");
    EXPECT_EQ(log.Path, "/v1/chat/completions");
    EXPECT_EQ(log.Method, "POST");
    EXPECT_EQ(log.ClientIp, "127.0.0.1");
    EXPECT_EQ(log.StatusCode, 200);
    EXPECT_EQ(log.Success, 1u);
    EXPECT_EQ(log.PromptTokens, 1000);
    EXPECT_EQ(log.CompletionTokens, 500);
    EXPECT_EQ(log.TotalTokens, 1500);
    EXPECT_EQ(log.StandardCostMicroUsd, 6000);  // 1000 x $2/M + 500 x $8/M
    EXPECT_EQ(log.CostMicroUsd, 9000);
    EXPECT_DOUBLE_EQ(log.CostMultiplier, 1.5);
    EXPECT_EQ(log.PricingModel, "gpt-up");
    EXPECT_DOUBLE_EQ(log.Cost, 0.009);

    AccessToken after = key(k.ID);
    EXPECT_EQ(after.SuccessCount, 1);
    EXPECT_EQ(after.FailureCount, 0);
    EXPECT_EQ(after.PromptTokensTotal, 1000);
    EXPECT_EQ(after.CompletionTokensTotal, 500);
    EXPECT_EQ(after.UsedMicroUsd, 9000);
    EXPECT_GT(after.LastUsedAt, 0);

    // The account key was stored plain and has been sealed by the load.
    auto acc = db().query<ChannelAccount>().where("channel_id = ?", ch).first();
    EXPECT_EQ(acc.ApiKey.rfind("enc:v1:", 0), 0u);

    // An upstream failure: 502, masked, logged as failed, unpriced.
    up.setHandler([](const RecordedRequest&) {
        return Reply::json(400, {{"error", {{"message", "bad key sk-upstream-secret"}}}});
    });
    r = post("/v1/chat/completions", chat(), bearer("sk-good"));
    EXPECT_EQ(r.status, 502);
    EXPECT_FALSE(r.hasHeader("X-AI-Gateway-Request-ID"));
    EXPECT_EQ(r.body.find("sk-upstream-secret"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("********"), std::string::npos);
    all = logs();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].StatusCode, 502);
    EXPECT_EQ(all[1].Success, 2u);
    EXPECT_EQ(all[1].CostMicroUsd, 0);
    EXPECT_DOUBLE_EQ(all[1].CostMultiplier, 1.5);
    EXPECT_EQ(all[1].ErrorMessage.find("sk-upstream-secret"), std::string::npos);
    after = key(k.ID);
    EXPECT_EQ(after.FailureCount, 1);
    EXPECT_EQ(after.UsedMicroUsd, 9000);
}

TEST_P(RelayGateway, OpenAIClientToAnthropicUpstream) {
    FakeUpstream up([](const RecordedRequest&) {
        return Reply::json(200, {{"id", "msg_1"},
                                 {"type", "message"},
                                 {"role", "assistant"},
                                 {"model", "claude-up"},
                                 {"content", {{{"type", "text"}, {"text", "Checking."}},
                                              {{"type", "tool_use"}, {"id", "toolu_2"}, {"name", "lookup"}, {"input", {{"q", "cats"}}}}}},
                                 {"stop_reason", "tool_use"},
                                 {"usage", {{"input_tokens", 40}, {"output_tokens", 9}, {"cache_read_input_tokens", 4}}}});
    });
    int64_t ch = addChannel(addProvider("claude", up.url() + "/v1/"), 1, 1);
    addAccount(ch, "sk-ant-up", R"({"gpt-4o":"claude-up"})");
    addKey("sk-good");
    json body = {
        {"model", "gpt-4o"},
        {"max_tokens", 256},
        {"messages",
         {{{"role", "system"}, {"content", "Be brief."}},
          {{"role", "user"},
           {"content", {{{"type", "text"}, {"text", "What is this?"}},
                        {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,iVBORw0KGgo="}}}}}}},
          {{"role", "assistant"},
           {"content", nullptr},
           {"tool_calls", {{{"id", "toolu_1"}, {"type", "function"}, {"function", {{"name", "lookup"}, {"arguments", "{\"q\":\"png\"}"}}}}}}},
          {{"role", "tool"}, {"tool_call_id", "toolu_1"}, {"content", "a picture format"}}}},
        {"tools", {{{"type", "function"},
                    {"function", {{"name", "lookup"}, {"description", "search"}, {"parameters", {{"type", "object"}}}}}}}},
    };
    auto r = post("/v1/chat/completions", body, bearer("sk-good"));
    ASSERT_EQ(r.status, 200) << r.body;

    RecordedRequest got = up.last();
    EXPECT_EQ(got.path, "/v1/messages");
    EXPECT_EQ(got.header("x-api-key"), "sk-ant-up");
    json sent = got.json();
    EXPECT_EQ(sent["model"], "claude-up");
    EXPECT_EQ(sent["max_tokens"], 256);
    EXPECT_NE(sent.dump().find("Be brief."), std::string::npos);
    EXPECT_EQ(sent["tools"][0]["name"], "lookup");
    EXPECT_EQ(sent["tools"][0]["input_schema"], json({{"type", "object"}}));
    const json& msgs = sent["messages"];
    ASSERT_EQ(msgs.size(), 3u) << sent.dump();
    EXPECT_EQ(msgs[0]["content"][1]["type"], "image");
    EXPECT_EQ(msgs[0]["content"][1]["source"]["media_type"], "image/png");
    EXPECT_EQ(msgs[0]["content"][1]["source"]["data"], "iVBORw0KGgo=");
    EXPECT_EQ(msgs[1]["content"][0]["type"], "tool_use");
    EXPECT_EQ(msgs[1]["content"][0]["input"], json({{"q", "png"}}));
    EXPECT_EQ(msgs[2]["content"][0]["type"], "tool_result");
    EXPECT_EQ(msgs[2]["content"][0]["tool_use_id"], "toolu_1");

    json a = json::parse(r.body);
    const json& choice = a["choices"][0];
    EXPECT_EQ(choice["finish_reason"], "tool_calls");
    EXPECT_EQ(choice["message"]["content"], "Checking.");
    EXPECT_EQ(choice["message"]["tool_calls"][0]["function"]["name"], "lookup");
    EXPECT_EQ(json::parse(choice["message"]["tool_calls"][0]["function"]["arguments"].get<std::string>()),
              json({{"q", "cats"}}));
    EXPECT_EQ(a["usage"]["prompt_tokens"], 44);
    EXPECT_EQ(a["usage"]["prompt_tokens_details"]["cached_tokens"], 4);
    auto log = logs().back();
    EXPECT_EQ(log.InputImages, 1);
    EXPECT_EQ(log.PromptTokens, 40);
    EXPECT_EQ(log.CacheReadTokens, 4);
}

TEST_P(RelayGateway, AnthropicClientToOpenAIUpstream) {
    FakeUpstream up([](const RecordedRequest&) {
        return Reply::json(
            200, {{"id", "resp_1"},
                  {"object", "response"},
                  {"model", "gpt-up"},
                  {"status", "completed"},
                  {"output", {{{"type", "message"}, {"role", "assistant"}, {"content", {{{"type", "output_text"}, {"text", "On it."}}}}},
                              {{"type", "function_call"}, {"call_id", "call_9"}, {"name", "lookup"}, {"arguments", "{\"q\":\"dogs\"}"}}}},
                  {"usage", {{"input_tokens", 30}, {"output_tokens", 7}, {"total_tokens", 37}}}});
    });
    int64_t ch = addChannel(addProvider("openai", up.url()), 1, 1);
    addAccount(ch, "sk-oai-up", R"({"claude-x":"gpt-up"})");
    addKey("sk-good");
    json body = {
        {"model", "claude-x"},
        {"max_tokens", 100},
        {"system", "Be brief."},
        {"messages",
         {{{"role", "user"},
           {"content", {{{"type", "text"}, {"text", "Look"}},
                        {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", "/9j/4AAQ"}}}}}}},
          {{"role", "assistant"}, {"content", {{{"type", "tool_use"}, {"id", "call_1"}, {"name", "lookup"}, {"input", {{"q", "jpeg"}}}}}}},
          {{"role", "user"}, {"content", {{{"type", "tool_result"}, {"tool_use_id", "call_1"}, {"content", "an image format"}}}}}}},
        {"tools", {{{"name", "lookup"}, {"description", "search"}, {"input_schema", {{"type", "object"}}}}}},
    };
    auto r = post("/v1/messages", body, {{"X-API-Key", "sk-good"}});
    ASSERT_EQ(r.status, 200) << r.body;

    RecordedRequest got = up.last();
    // Without the chat-completions option, the OpenAI kind speaks the Responses API.
    EXPECT_EQ(got.path, "/v1/responses");
    json sent = got.json();
    EXPECT_EQ(sent["model"], "gpt-up");
    std::string dump = sent.dump();
    EXPECT_NE(dump.find("data:image/jpeg;base64,/9j/4AAQ"), std::string::npos) << dump;
    EXPECT_NE(dump.find("\"function_call\""), std::string::npos);
    EXPECT_NE(dump.find("\"function_call_output\""), std::string::npos);
    EXPECT_NE(dump.find("an image format"), std::string::npos);
    EXPECT_NE(dump.find("Be brief."), std::string::npos);
    EXPECT_NE(dump.find("\"lookup\""), std::string::npos);

    json a = json::parse(r.body);
    EXPECT_EQ(a["type"], "message");
    EXPECT_EQ(a["id"], "resp_1");
    ASSERT_EQ(a["content"].size(), 2u) << r.body;
    EXPECT_EQ(a["content"][0]["text"], "On it.");
    EXPECT_EQ(a["content"][1]["type"], "tool_use");
    EXPECT_EQ(a["content"][1]["input"], json({{"q", "dogs"}}));
    EXPECT_EQ(a["stop_reason"], "tool_use");
    EXPECT_EQ(a["usage"]["input_tokens"], 30);
    auto log = logs().back();
    EXPECT_EQ(log.Path, "/v1/messages");
    EXPECT_EQ(log.InputImages, 1);
}

TEST_P(RelayGateway, BreakerMovesTrafficDownATierAndBack) {
    std::atomic<bool> primaryDown{true};
    FakeUpstream primary([&](const RecordedRequest&) {
        return primaryDown ? Reply::json(500, {{"error", {{"message", "boom"}}}}) : Reply::json(200, openAIAnswer("p", 1, 1));
    });
    FakeUpstream backup([](const RecordedRequest&) { return Reply::json(200, openAIAnswer("b", 1, 1)); });
    int64_t hi = addChannel(addProvider("compat", primary.url()), 10, 1);
    addAccount(hi, "sk-a");
    int64_t lo = addChannel(addProvider("compat", backup.url()), 5, 1);
    addAccount(lo, "sk-b");
    auto k = addKey("sk-good");
    for (int i = 0; i < 5; ++i) {
        auto r = post("/v1/chat/completions", chat(), bearer("sk-good"));
        EXPECT_EQ(r.status, 502);
        clock.advance(10s);
    }
    for (int i = 0; i < 3; ++i) {
        auto r = post("/v1/chat/completions", chat(), bearer("sk-good"));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(json::parse(r.body)["choices"][0]["message"]["content"], "b");
    }
    EXPECT_EQ(primary.requestCount(), 5u);
    primaryDown = false;
    clock.advance(61s);
    auto r = post("/v1/chat/completions", chat(), bearer("sk-good"));
    EXPECT_EQ(json::parse(r.body)["choices"][0]["message"]["content"], "p");
    AccessToken after = key(k.ID);
    EXPECT_EQ(after.FailureCount, 5);
    EXPECT_EQ(after.SuccessCount, 4);
    auto all = logs();
    ASSERT_EQ(all.size(), 9u);
    EXPECT_EQ(all[0].ChannelId, hi);
    EXPECT_EQ(all[0].StatusCode, 502);
    EXPECT_EQ(all[5].ChannelId, lo);
}

TEST_P(RelayGateway, ConcurrentCallsOnOneKeyAddUp) {
    FakeUpstream up([](const RecordedRequest&) { return Reply::json(200, openAIAnswer("ok", 100, 20, "m-up")); });
    std::string pricing = R"([{"model":"gpt","tokenPriceUnit":"perMillion","inputPricePerMTokens":10,"outputPricePerMTokens":50}])";
    int64_t ch = addChannel(addProvider("compat", up.url()), 1, 1, pricing);
    addAccount(ch, "sk-up");
    auto k = addKey("sk-good");
    constexpr int kCalls = 50;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kCalls; ++i)
        threads.emplace_back([&] {
            if (post("/v1/chat/completions", chat(), bearer("sk-good")).status == 200) ++ok;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), kCalls);
    AccessToken after = key(k.ID);
    EXPECT_EQ(after.SuccessCount, kCalls);
    EXPECT_EQ(after.PromptTokensTotal, 100 * kCalls);
    EXPECT_EQ(after.CompletionTokensTotal, 20 * kCalls);
    EXPECT_EQ(after.UsedMicroUsd, 2000 * kCalls);  // 100 x $10/M + 20 x $50/M
    EXPECT_EQ(logs().size(), static_cast<size_t>(kCalls));
}

TEST_P(RelayGateway, ModelListAndHealth) {
    FakeUpstream up;
    int64_t mapped = addChannel(addProvider("openai", up.url(), "ignored"), 5, 1);
    addAccount(mapped, "sk-1", R"({"b-model":"x","a-model":"y"})");
    int64_t listed = addChannel(addProvider("openai", up.url(), "c-model, a-model"), 1, 1);
    addAccount(listed, "sk-2");
    int64_t star = addChannel(addProvider("openai", up.url(), "*"), 1, 1);
    addAccount(star, "sk-3");
    addKey("sk-all");
    addKey("sk-one", [](AccessToken& t) { t.Models = "c-model,z-model"; });
    auto ids = [](const dv::test::HttpResponse& r) {
        std::vector<std::string> out;
        json doc = json::parse(r.body);
        for (const auto& m : doc["data"]) out.push_back(m["id"]);
        return out;
    };
    auto r = dv::test::get(server.port, "/v1/models", bearer("sk-all"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(ids(r), (std::vector<std::string>{"a-model", "b-model", "c-model"}));
    EXPECT_EQ(json::parse(r.body)["data"][0]["object"], "model");
    r = dv::test::get(server.port, "/v1/models", bearer("sk-one"));
    EXPECT_EQ(ids(r), (std::vector<std::string>{"c-model", "z-model"}));
    EXPECT_EQ(dv::test::get(server.port, "/v1/models").status, 401);

    r = dv::test::get(server.port, "/healthz");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body), json({{"status", "ok"}, {"database", "ok"}}));
}

TEST_P(RelayGateway, InternalGeneration) {
    FakeUpstream a([](const RecordedRequest&) { return Reply::json(200, openAIAnswer("  review text \n", 10, 4)); });
    FakeUpstream b([](const RecordedRequest&) { return Reply::json(200, openAIAnswer("wrong channel", 1, 1)); });
    int64_t chA = addChannel(addProvider("openai", a.url(), "other"), 1, 1);
    addAccount(chA, "sk-a");
    int64_t chB = addChannel(addProvider("openai", b.url(), "gpt"), 9, 1);
    addAccount(chB, "sk-b");
    auto bound = addKey("sk-bound", [&](AccessToken& t) {
        t.ChannelId = chA;
        t.IpRule = R"({"enabled":true,"whitelist":["10.0.0.1"],"blacklist":[]})";
    });
    auto unbound = addKey("sk-free");

    dv::ai::InternalGenerateRequest req;
    req.AccessTokenID = bound.ID;
    req.Model = " other ";
    req.SystemPrompt = "sys";
    req.UserPrompt = "diff";
    req.MaxTokens = 64;
    EXPECT_EQ(service->GenerateInternal(req), "review text");
    json sent = a.last().json();
    EXPECT_EQ(sent["max_completion_tokens"], 64);
    EXPECT_EQ(a.last().path, "/v1/chat/completions");
    auto log = logs().back();
    EXPECT_EQ(log.Method, "INTERNAL");
    EXPECT_EQ(log.ClientIp, "127.0.0.1");
    EXPECT_EQ(log.Path, dv::ai::kInternalPath);
    EXPECT_EQ(log.Model, "other");
    EXPECT_EQ(log.RequestId.rfind("review-", 0), 0u);

    auto fails = [&](dv::ai::InternalGenerateRequest r) {
        try {
            service->GenerateInternal(r);
        } catch (const dv::Error& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    req.Model = "gpt";  // only channel B serves it, and the key is bound to A
    EXPECT_EQ(fails(req), "没有可用的模型渠道");
    req.AccessTokenID = unbound.ID;
    EXPECT_EQ(fails(req), "API key must be bound to a channel for internal AI calls");
    req.UserPrompt = "  ";
    EXPECT_EQ(fails(req), "内部 AI 调用参数不完整");
    EXPECT_EQ(b.requestCount(), 0u);
    EXPECT_EQ(logs().size(), 1u);
}

// A call that fails on this machine before anything reaches the upstream
// (no descriptor left for the connection) is a failed call of the key but
// no failure of the channel: its breaker stays closed through more than five.
TEST_P(RelayGateway, LocalShortageLeavesTheBreakerClosed) {
    // Any other database would need descriptors for its connections too.
    if (kind() != dv::test::DbKind::SQLite) GTEST_SKIP() << "SQLite only";
    FakeUpstream up([](const RecordedRequest&) {
        Reply r = Reply::json(200, openAIAnswer("ok", 1, 1));
        r.close = true;  // each call needs a new connection
        return r;
    });
    int64_t ch = addChannel(addProvider("openai", up.url()), 1, 1);
    addAccount(ch, "sk-up");
    auto k = addKey("sk-review", [&](AccessToken& t) { t.ChannelId = ch; });
    dv::ai::InternalGenerateRequest req;
    req.AccessTokenID = k.ID;
    req.Model = "gpt";
    req.UserPrompt = "diff";
    ASSERT_EQ(service->GenerateInternal(req), "ok");  // routes, key and database connection in place

    // A descriptor the process closes meanwhile (a pooled connection pruned,
    // a housekeeping tick) can let a call through; its success would reset
    // the breaker's count, so the calls go on until six in a row have failed.
    int inRow = 0, failed = 0, answered = 0;
    {
        dv::test::DescriptorsUsedUp full;
        for (int attempt = 0; inRow < 6 && attempt < 50; ++attempt) {
            full.refill();
            try {
                service->GenerateInternal(req);
                ++answered;
                inRow = 0;
            } catch (const dv::Error& e) {
                EXPECT_EQ(std::string(e.what()).rfind("上游请求失败: ", 0), 0u) << e.what();
                ++failed;
                ++inRow;
            }
        }
    }
    ASSERT_EQ(inRow, 6) << answered << " answered";
    EXPECT_TRUE(breaker->Allow(ch));
    EXPECT_EQ(service->GenerateInternal(req), "ok");
    EXPECT_EQ(up.requestCount(), 2u + answered);
    AccessToken after = key(k.ID);
    EXPECT_EQ(after.FailureCount, failed);
    EXPECT_EQ(after.SuccessCount, 2 + answered);
    auto all = logs();
    ASSERT_EQ(all.size(), 2u + failed + answered);
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const CallLog& l) { return l.Success == 2 && l.StatusCode == 502; }),
              failed);
}

TEST_P(RelayGateway, LoggedFailuresMaskTheRoutesSecrets) {
    // A failure text that echoes the account key and the proxy password (an
    // upstream or proxy repeating what it was sent) is stored masked.
    auto target = std::make_shared<dv::ai::RouteTarget>();
    target->account.ApiKey = "sk-account-secret-0001";
    dv::ai::Proxy proxy;
    proxy.Password = "proxy-pass-0002";
    target->proxy = proxy;
    auto k = addKey("sk-mask");
    dv::ai::GatewayCall call;
    call.token = k;
    call.target = target;
    call.model = "gpt";
    call.path = "/v1/chat/completions";
    call.requestId = "mask-1";
    call.startedAt = std::chrono::steady_clock::now();
    service->finishGatewayCall(call, service->buildCallLog("POST", "127.0.0.1", call, 502, 0), {},
                               std::string("upstream said: key sk-account-secret-0001 via proxy-pass-0002"));
    auto all = logs();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].Success, 2);
    EXPECT_EQ(all[0].ErrorMessage.find("sk-account-secret-0001"), std::string::npos) << all[0].ErrorMessage;
    EXPECT_EQ(all[0].ErrorMessage.find("proxy-pass-0002"), std::string::npos) << all[0].ErrorMessage;
}

TEST_P(RelayGateway, RouteLoadingSkipsBlankKeysAndFailsOnSealedOnes) {
    FakeUpstream blankUp([](const RecordedRequest&) { return Reply::json(200, openAIAnswer("blank", 1, 1)); });
    FakeUpstream up([](const RecordedRequest&) { return Reply::json(200, openAIAnswer("served", 1, 1)); });
    int64_t blank = addChannel(addProvider("openai", blankUp.url()), 10, 1);
    addAccount(blank, "  \t ", R"({"gpt":"gpt","blank-only":"x"})");
    int64_t ch = addChannel(addProvider("openai", up.url(), "gpt"), 1, 1);
    addAccount(ch, "sk-upstream");
    addKey("sk-good");

    auto r = post("/v1/chat/completions", chat(), bearer("sk-good"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["choices"][0]["message"]["content"], "served");
    r = post("/v1/chat/completions", chat("blank-only"), bearer("sk-good"));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(message(r), "没有可用的模型渠道");
    r = dv::test::get(server.port, "/v1/models", bearer("sk-good"));
    json listed = json::parse(r.body)["data"];
    ASSERT_EQ(listed.size(), 1u) << r.body;
    EXPECT_EQ(listed[0]["id"], "gpt") << "a blank key's mapping lists nothing";

    // A key sealed under another master key fails every load, calls and the
    // model list alike, until the account is switched off.
    dv::ai::AesCredentialVault otherVault([] { return std::string("another-master-key-0123456789abcdef-xyz"); });
    int64_t sealed = addAccount(ch, otherVault.Encrypt("sk-foreign"));
    service->invalidateRouteTargets();
    size_t before = logs().size();
    r = post("/v1/chat/completions", chat(), bearer("sk-good"));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(message(r), "AI 凭据解密失败，请检查主密钥");
    r = dv::test::get(server.port, "/v1/models", bearer("sk-good"));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(message(r), "AI 凭据解密失败，请检查主密钥");
    EXPECT_EQ(logs().size(), before);
    db().query<ChannelAccount>().where("id = ?", sealed).update({{"status", 2}});
    service->invalidateRouteTargets();
    EXPECT_EQ(post("/v1/chat/completions", chat(), bearer("sk-good")).status, 200);
    EXPECT_EQ(blankUp.requestCount(), 0u);
}

TEST_P(RelayGateway, DisabledProxyMeansADirectCall) {
    FakeUpstream up([](const RecordedRequest&) { return Reply::json(200, openAIAnswer("direct", 1, 1)); });
    // A forwarding HTTP proxy receives the absolute URL; this one answers itself.
    FakeUpstream proxyServer([](const RecordedRequest&) { return Reply::json(200, openAIAnswer("proxied", 1, 1)); });
    dv::ai::Proxy proxy;
    proxy.Name = "egress";
    proxy.Scheme = "http";
    proxy.Host = "127.0.0.1";
    proxy.Port = proxyServer.port();
    proxy.Status = 2;
    db().create(proxy);
    int64_t ch = addChannel(addProvider("compat", up.url()), 1, 1);
    db().query<Channel>().where("id = ?", ch).update({{"proxy_id", proxy.ID}});
    addAccount(ch, "sk-upstream");
    addKey("sk-good");
    auto content = [](const dv::test::HttpResponse& r) {
        return json::parse(r.body, nullptr, false)["choices"][0]["message"]["content"];
    };

    EXPECT_EQ(content(post("/v1/chat/completions", chat(), bearer("sk-good"))), "direct");
    EXPECT_EQ(proxyServer.requestCount(), 0u);
    const std::string directTarget = up.last().target;

    db().query<dv::ai::Proxy>().where("id = ?", proxy.ID).update({{"status", 1}});
    service->invalidateRouteTargets();
    EXPECT_EQ(content(post("/v1/chat/completions", chat(), bearer("sk-good"))), "proxied");
    ASSERT_EQ(proxyServer.requestCount(), 1u);
    EXPECT_EQ(proxyServer.last().target, up.url() + directTarget);
    EXPECT_EQ(up.requestCount(), 1u);

    db().query<dv::ai::Proxy>().where("id = ?", proxy.ID).update({{"status", 2}});
    service->invalidateRouteTargets();
    EXPECT_EQ(content(post("/v1/chat/completions", chat(), bearer("sk-good"))), "direct");
    EXPECT_EQ(up.requestCount(), 2u);
}

TEST_P(RelayGateway, HealthWithoutTheDatabase) {
    addKey("sk-good");
    dbDown = true;
    auto r = dv::test::get(server.port, "/healthz");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(json::parse(r.body), json({{"status", "unhealthy"}, {"database", "unavailable"}}));
    r = post("/v1/chat/completions", chat(), bearer("sk-good"));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(message(r), "网关访问 Token 无效或已禁用");
    dbDown = false;
    r = dv::test::get(server.port, "/healthz");
    EXPECT_EQ(r.status, 200);
}

TEST_P(RelayGateway, InternalGenerationRefusalsAndFailureLog) {
    std::atomic<bool> failing{false};
    FakeUpstream up([&](const RecordedRequest&) {
        return failing ? Reply::json(500, {{"error", {{"message", "overloaded for key sk-internal-up"}}}})
                       : Reply::json(200, openAIAnswer("fine", 3, 2));
    });
    int64_t ch = addChannel(addProvider("openai", up.url(), "gpt"), 1, 1);
    addAccount(ch, "sk-internal-up");
    int64_t limitedCh = addChannel(addProvider("openai", up.url(), "gpt"), 1, 1);
    addAccount(limitedCh, "sk-internal-up");
    setChannelLimits(limitedCh, 1, 0);
    const std::string spendRule = R"({"enabled":true,"fiveHourAmount":0.001,"dayAmount":0,"sevenDayAmount":0})";
    auto boundTo = [&](int64_t channel, const std::function<void(AccessToken&)>& edit = {}) {
        return addKey("sk-internal-" + std::to_string(seq + 1), [&](AccessToken& t) {
                   t.ChannelId = channel;
                   if (edit) edit(t);
               }).ID;
    };
    int64_t good = boundTo(ch);
    int64_t expired = boundTo(ch, [](AccessToken& t) { t.ExpireAt = dv::toolkit::getNowUnixMilli() - 1000; });
    int64_t model = boundTo(ch, [](AccessToken& t) { t.Models = "other"; });
    int64_t quota = boundTo(ch, [](AccessToken& t) {
        t.QuotaMicroUsd = 10;
        t.UsedMicroUsd = 10;
    });
    int64_t spend = boundTo(ch, [&](AccessToken& t) { t.RateLimitRule = spendRule; });
    int64_t badRule = boundTo(ch, [](AccessToken& t) { t.RateLimitRule = "{oops"; });
    int64_t rate = boundTo(ch, [](AccessToken& t) { t.Rpm = 1; });
    int64_t channelRate = boundTo(limitedCh);
    addSpend(spend, 1000);

    dv::ai::InternalGenerateRequest req;
    req.Model = "gpt";
    req.UserPrompt = "diff";
    auto run = [&](int64_t keyId, const std::string& path = "") {
        auto r = req;
        r.AccessTokenID = keyId;
        r.Path = path;
        try {
            return service->GenerateInternal(r);
        } catch (const dv::Error& e) {
            return "error: " + std::string(e.what());
        }
    };
    // Each limited key uses its minute once.
    ASSERT_EQ(run(rate), "fine");
    ASSERT_EQ(run(channelRate), "fine");
    size_t logsBefore = logs().size();
    size_t upstreamBefore = up.requestCount();

    struct Case {
        std::string name;
        int64_t key;
        std::string error;
    };
    std::vector<Case> cases = {
        {"expired", expired, "网关访问 Token 已过期"},
        {"model", model, "访问 Token 未授权该模型"},
        {"quota", quota, "访问 Token 成本额度已用尽"},
        {"spend window", spend, "API 密钥已达到 5 小时消费限额"},
        {"spend rule unreadable", badRule, "API 密钥消费限额校验失败"},
        {"key per minute", rate, "访问 Token 已触发限流"},
        {"channel per minute", channelRate, "渠道账号已触发限流"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.key), "error: " + c.error) << c.name;
    EXPECT_EQ(logs().size(), logsBefore) << "refusals leave no call log";
    EXPECT_EQ(up.requestCount(), upstreamBefore);

    // A failed generation: the account key masked in the error, the log
    // marked internal with status 502, on the given path or the default one.
    failing = true;
    for (const std::string& path : std::vector<std::string>{"", "/internal/custom"}) {
        std::string got = run(good, path);
        EXPECT_EQ(got.rfind("error: ", 0), 0u) << got;
        EXPECT_EQ(got.find("sk-internal-up"), std::string::npos) << got;
        EXPECT_NE(got.find("********"), std::string::npos) << got;
        CallLog log = logs().back();
        EXPECT_EQ(log.StatusCode, 502);
        EXPECT_EQ(log.Success, 2);
        EXPECT_EQ(log.Method, "INTERNAL");
        EXPECT_EQ(log.ClientIp, "127.0.0.1");
        EXPECT_EQ(log.Path, path.empty() ? std::string(dv::ai::kInternalPath) : path);
        EXPECT_EQ(log.ChannelId, ch);
        EXPECT_EQ(log.ErrorMessage.find("sk-internal-up"), std::string::npos);
    }
    EXPECT_EQ(key(good).FailureCount, 2);

    // A chat model that cannot be built is accounted the same way.
    int64_t unbuildable = addChannel(addProvider("openai", "", "gpt"), 1, 1);
    addAccount(unbuildable, "sk-internal-up");
    service->invalidateRouteTargets();
    EXPECT_EQ(run(boundTo(unbuildable), "/internal/custom"), "error: 供应商 BaseURL 不能为空");
    CallLog log = logs().back();
    EXPECT_EQ(log.StatusCode, 502);
    EXPECT_EQ(log.Success, 2);
    EXPECT_EQ(log.Method, "INTERNAL");
    EXPECT_EQ(log.Path, "/internal/custom");
    EXPECT_EQ(log.ChannelId, unbuildable);
    EXPECT_EQ(up.requestCount(), upstreamBefore + 2);
}

// A multiplier that is not a positive finite number prices at 1, on priced
// and on failed calls; the key's spend stops at its cap.
TEST_P(RelayGateway, CostMultiplierFallsBackToOneAndSpendIsCapped) {
    FakeUpstream up([](const RecordedRequest&) { return Reply::json(200, openAIAnswer("ok", 1000, 500)); });
    std::string pricing =
        R"([{"model":"gpt","tokenPriceUnit":"perMillion","inputPricePerMTokens":2,"outputPricePerMTokens":8}])";
    int64_t ch = addChannel(addProvider("compat", up.url()), 1, 1, pricing, 0);
    addAccount(ch, "sk-upstream");
    auto k = addKey("sk-good");
    ASSERT_EQ(post("/v1/chat/completions", chat(), bearer("sk-good")).status, 200);
    CallLog log = logs().back();
    EXPECT_DOUBLE_EQ(log.CostMultiplier, 1);
    EXPECT_EQ(log.StandardCostMicroUsd, 6000);
    EXPECT_EQ(log.CostMicroUsd, 6000);
    EXPECT_EQ(key(k.ID).UsedMicroUsd, 6000);

    auto stored = service->pickRouteForChannel(ch, "gpt").target;
    dv::llm::Usage usage;
    usage.inputTokens = 1000;
    usage.outputTokens = 500;
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double multiplier;
        double effective;
    };
    for (const Case& c : std::vector<Case>{{-2, 1}, {std::nan(""), 1}, {inf, 1}, {-inf, 1}, {2.5, 2.5}}) {
        SCOPED_TRACE(c.multiplier);
        auto target = std::make_shared<dv::ai::RouteTarget>(*stored);
        target->channel.CostMultiplier = c.multiplier;
        dv::ai::GatewayCall call;
        call.token = key(k.ID);
        call.target = target;
        call.model = "gpt";
        call.path = "/v1/chat/completions";
        call.requestId = "m-" + std::to_string(++seq);
        call.startedAt = std::chrono::steady_clock::now();
        int64_t usedBefore = key(k.ID).UsedMicroUsd;
        service->finishGatewayCall(call, service->buildCallLog("POST", "127.0.0.1", call, 200, 0), usage, std::nullopt);
        log = logs().back();
        EXPECT_DOUBLE_EQ(log.CostMultiplier, c.effective);
        EXPECT_EQ(log.CostMicroUsd, static_cast<int64_t>(6000 * c.effective));
        EXPECT_EQ(key(k.ID).UsedMicroUsd, usedBefore + log.CostMicroUsd);
        service->finishGatewayCall(call, service->buildCallLog("POST", "127.0.0.1", call, 502, 0), usage,
                                   std::string("failed"));
        log = logs().back();
        EXPECT_EQ(log.Success, 2);
        EXPECT_DOUBLE_EQ(log.CostMultiplier, c.effective);
        EXPECT_EQ(log.CostMicroUsd, 0);
    }

    db().exec("UPDATE dv_ai_access_token SET used_micro_usd = ?, used_amount = ? WHERE id = ?",
              dv::ai::kMaxMicroUSD - 100, 999999999998.9999, k.ID);
    index.clear();
    ASSERT_EQ(post("/v1/chat/completions", chat(), bearer("sk-good")).status, 200);
    AccessToken capped = key(k.ID);
    EXPECT_EQ(capped.UsedMicroUsd, dv::ai::kMaxMicroUSD);
    EXPECT_DOUBLE_EQ(capped.UsedAmount, 999999999999.0);
}

DV_ALL_DATABASES(RelayGateway);

}  // namespace
