// Whole answers written without a thread waiting for the upstream: a client
// that leaves first, a stop with calls under way, and the failures that the
// transfer loop reports, each accounted exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/ai/service/keys/call_log_sink.h"
#include "gateway_fixture.h"
#include "support/eventually.h"

using namespace dv;
using namespace dv::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

std::string answer() {
    return json{{"id", "chatcmpl-up"},
                {"object", "chat.completion"},
                {"model", "up"},
                {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "ok"}}}, {"finish_reason", "stop"}}}},
                {"usage", {{"prompt_tokens", 7}, {"completion_tokens", 3}}}}
        .dump();
}

// The whole answer, sent `after` the request came in.
Reply lateAnswer(std::chrono::milliseconds after) {
    Reply rep;
    rep.headers = {{"Content-Type", "application/json"}};
    rep.streamed = true;
    rep.steps.push_back({after, answer()});
    return rep;
}

std::string chat() { return R"({"model":"gpt","messages":[{"role":"user","content":"hi"}]})"; }

class RelayAnswer : public GatewayFixture {
protected:
    void TearDown() override {
        if (sink) sink->Close(std::chrono::steady_clock::now() + 10s);
        GatewayFixture::TearDown();
    }
    std::shared_ptr<ai::AsyncCallLogSink> sink;
};

TEST_P(RelayAnswer, ClientThatLeavesFirstIsStillAnsweredUpstreamAndPaid) {
    FakeUpstream up([](const RecordedRequest&) { return lateAnswer(300ms); });
    addRoute("compat", up.url());
    auto k = addKey("sk-leaves");
    {
        Connection conn(server.port);
        conn.send(formatRequest("POST", "/v1/chat/completions", chat(),
                                {{"Authorization", "Bearer sk-leaves"}, {"Content-Type", "application/json"}}));
        ASSERT_TRUE(up.waitRequests(1, 5s));
    }  // hangs up before the upstream has answered
    auto all = waitLogs(1);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].Success, 1u);
    EXPECT_EQ(all[0].StatusCode, 200);
    EXPECT_EQ(all[0].PromptTokens, 7);
    EXPECT_EQ(up.clientsGone(), 0) << "the upstream call was not cut";
    // Without a writer the log is stored first and the key's usage after it.
    EXPECT_TRUE(dv::test::eventually([&] { return key(k.ID).SuccessCount == 1; }, 5s));
    // The connection's request ended with its accounting.
    EXPECT_TRUE(dv::test::eventually([&] { return server.server->inFlight() == 0; }, 5s));
}

TEST_P(RelayAnswer, StopWaitsForCallsUnderWayAndAccountsEach) {
    // Flushed only at close: every record is still queued when the server stops.
    sink = std::make_shared<ai::AsyncCallLogSink>(
        repo, [] { return ai::AsyncLogOptions{4096, 1000, std::chrono::milliseconds(3600000)}; });
    service->logSink = sink;
    FakeUpstream up([](const RecordedRequest&) { return lateAnswer(200ms); });
    addRoute("compat", up.url());
    auto k = addKey("sk-stop");
    db().query<ai::AccessToken>().where("id = ?", k.ID).update({{"rpm", 0}});
    index.clear();
    ASSERT_EQ(post("/v1/chat/completions", chat(), bearer("sk-stop")).status, 200);  // starts the writer

    constexpr int kCalls = 12;
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kCalls; ++i)
        clients.emplace_back([&] { ok += post("/v1/chat/completions", chat(), bearer("sk-stop")).status == 200; });
    ASSERT_TRUE(up.waitRequests(kCalls + 1, 5s));
    server.stop();  // while every call waits for its upstream
    for (auto& c : clients) c.join();
    EXPECT_EQ(ok.load(), kCalls);
    sink->Close(std::chrono::steady_clock::now() + 10s);
    EXPECT_EQ(logs().size(), static_cast<size_t>(kCalls + 1));
    EXPECT_EQ(key(k.ID).SuccessCount, kCalls + 1);
    EXPECT_EQ(key(k.ID).PromptTokensTotal, 7 * (kCalls + 1));
}

// What the transfer loop reports comes back as the blocking call's failures.
TEST_P(RelayAnswer, UpstreamFailuresAnswer502AndAreLogged) {
    struct Case {
        const char* name;
        std::function<Reply()> reply;
        const char* logged;  // the start of the logged error
    } cases[] = {
        {"past the provider's time-out", [] { return lateAnswer(5000ms); }, "上游请求超时"},
        {"an answer that is not JSON", [] { return Reply::text(200, "<html>", "application/json"); },
         "上游响应不是有效 JSON"},
        {"an error status", [] { return Reply::json(429, {{"error", {{"message", "slow down"}}}}); }, "上游返回 HTTP 429"},
    };
    auto k = addKey("sk-fails");
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUpstream up([&](const RecordedRequest&) { return c.reply(); });
        int64_t ch = addChannel(addProvider("compat", up.url(), 300));
        addAccount(ch, "sk-upstream-secret");
        service->invalidateRouteTargets();
        auto r = post("/v1/chat/completions", chat(), bearer("sk-fails"));
        EXPECT_EQ(r.status, 502);
        auto body = json::parse(r.body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << r.body;
        EXPECT_EQ(body["error"]["message"].get<std::string>().rfind(c.logged, 0), 0u) << r.body;
        auto all = waitLogs(++n);
        ASSERT_EQ(all.size(), n);
        EXPECT_EQ(all.back().Success, 2u);
        EXPECT_EQ(all.back().StatusCode, 502);
        EXPECT_EQ(all.back().ChannelId, ch);
        EXPECT_EQ(all.back().ErrorMessage.rfind(c.logged, 0), 0u) << all.back().ErrorMessage;
        db().query<ai::Channel>().where("id = ?", ch).update({{"status", 0}});
    }
    EXPECT_EQ(key(k.ID).FailureCount, static_cast<int64_t>(n));
}

DV_SQLITE_ONLY(RelayAnswer);

}  // namespace
