// The relay end to end: a real server on loopback, a real database, fake
// upstream providers speaking their wire formats.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/ai/model/ai_models.h"
#include "app/ai/router/gateway_router.h"
#include "app/ai/service/access_token_index.h"
#include "app/ai/service/gateway_repository.h"
#include "app/ai/service/gateway_service.h"
#include "app/ai/service/vault.h"
#include "core/db/db.h"
#include "support/db_fixture.h"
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
        repo = std::make_shared<dv::ai::OrmGatewayRepository>(dv::ai::globalDatabase, vault, &index);
        service = std::make_unique<dv::ai::GatewayService>();
        service->vault = vault;
        service->repository = repo;
        service->setBreaker(std::make_shared<dv::ai::LocalCircuitBreaker>(clock.fn()));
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

    dv::test::HttpResponse post(const std::string& path, const json& body, dv::test::Headers headers) {
        headers.push_back({"Content-Type", "application/json"});
        return dv::test::request(server.port, "POST", path, body.dump(), headers);
    }
    static dv::test::Headers bearer(const std::string& k) { return {{"Authorization", "Bearer " + k}}; }

    static json chat(const std::string& model = "gpt") {
        return {{"model", model}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
    }

    int seq = 0;
    ManualClock clock;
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
    {
        CallLog spent;
        spent.RequestId = "earlier";
        spent.AccessTokenId = spend.ID;
        spent.Success = 1;
        spent.CostMicroUsd = 1000;
        db().create(spent);
    }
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

TEST_P(RelayGateway, PerMinuteLimitsCountRefusedRoutes) {
    FakeUpstream up([](const RecordedRequest&) { return Reply::json(200, openAIAnswer("ok", 1, 1)); });
    int64_t ch = addChannel(addProvider("openai", up.url(), "gpt"), 1, 1);
    addAccount(ch, "sk-upstream");
    auto limited = addKey("sk-rpm", [](AccessToken& t) { t.Rpm = 1; });
    EXPECT_EQ(post("/v1/chat/completions", chat(), bearer("sk-rpm")).status, 200);
    auto r = post("/v1/chat/completions", chat(), bearer("sk-rpm"));
    // A minute boundary between the two calls would let the second through.
    if (r.status != 200) {
        EXPECT_EQ(r.status, 429);
        EXPECT_NE(r.body.find("访问 Token 已触发限流"), std::string::npos);
    }
    EXPECT_EQ(key(limited.ID).SuccessCount + key(limited.ID).FailureCount, r.status == 200 ? 2 : 1);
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

DV_ALL_DATABASES(RelayGateway);

}  // namespace
