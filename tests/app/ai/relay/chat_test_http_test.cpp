// The administrators' chat test through the assembled application: signed in
// as the administrator, behind the token check and the menu permission.
#include <gtest/gtest.h>

#include <thread>

#include "app/ai/model/ai_models.h"
#include "app/ai/service/ai_service_group.h"
#include "app/ai/service/relay/gateway_service.h"
#include "support/assembled_app.h"
#include "support/fake_upstream.h"
#include "support/eventually.h"

namespace dv::ai {
namespace {

using json = nlohmann::json;
using test::Reply;

// Both tests follow one path: setUpRoute seeds the database, call posts as the administrator, and
// the answer is compared with what the fake upstream recorded and with the CallLog rows. Rows are
// picked by position in ID order, so a new call placed between existing ones shifts the indexes
// behind it.
class ChatTestHttp : public test::AssembledAppTest {
protected:
    test::HttpResponse call(const std::string& path, const json& body, const std::string& token) {
        return request("POST", path, body.dump(), token);
    }
    // A route to `upstream` and a key; returns the key's ID.
    int64_t setUpRoute(const std::string& upstream) {
        Provider p;
        p.Name = p.Code = "chat-test";
        p.Protocol = "compat";
        p.BaseUrl = upstream;
        p.Status = 1;
        // Each insert has to come before the next row is built: the channel takes its ProviderId
        // from p.ID, and the account its ChannelId from ch.ID.
        handle_->create(p);
        Channel ch;
        ch.ProviderId = p.ID;
        ch.Name = "chat-test";
        ch.Weight = 1;
        ch.ModelPricing = "[]";
        ch.Status = 1;
        handle_->create(ch);
        ChannelAccount a;
        a.ChannelId = ch.ID;
        a.Name = "chat-test";
        a.ApiKey = "sk-upstream-chat";
        // Maps the requested name to the upstream's: "gpt" goes out as "gpt-up", while "unrouted"
        // has no entry and is refused for want of a channel.
        a.Models = R"({"gpt":"gpt-up"})";
        a.Status = 1;
        handle_->create(a);
        AccessToken t;
        t.Name = "chat-test";
        t.Token = "enc:v1:unused-here";
        t.ChannelId = 999;  // bound elsewhere: the chat test routes over all channels
        t.Status = 1;
        handle_->create(t);
        // The rows went in past the service, so its route targets are invalidated once the last of
        // them exists.
        aiServiceGroup().gatewayService->invalidateRouteTargets();
        return t.ID;
    }
    // Returns the rows of the last poll even when the five seconds run out, so callers assert the
    // size before indexing. With n = 0 the first query already satisfies the condition.
    std::vector<CallLog> waitLogs(size_t n) {
        std::vector<CallLog> all;
        dv::test::eventually([&] { return (all = handle_->query<CallLog>().orderBy("id").all()).size() >= n; },
                             std::chrono::seconds(5));
        return all;
    }
};

TEST_F(ChatTestHttp, WholeAndStreamedAnswersAsTheAdministrator) {
    Reply reply = Reply::json(200, {{"id", "up-1"},
                                    {"model", "gpt-up"},
                                    {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "pong"}}}, {"finish_reason", "stop"}}}},
                                    {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 1}, {"total_tokens", 4}}}});
    // The handler reads `reply` by reference, so assigning a new Reply before a call changes the
    // upstream's answer without a new server or route.
    test::FakeUpstream up([&](const test::RecordedRequest&) { return reply; });
    int64_t tokenId = setUpRoute(up.url());
    json body = {{"tokenId", std::to_string(tokenId)},
                 {"model", "gpt"},
                 {"messages", {{{"role", "system"}, {"content", "be brief"}}, {{"role", "user"}, {"content", "ping"}}}},
                 {"temperature", 0.3},
                 {"maxTokens", 16}};

    auto r = call("ai/gateway/chat", body, admin_);
    ASSERT_EQ(r.status, 200);
    json a = json::parse(r.body);
    // HTTP 200 alone proves nothing here, as refusals carry it too; the envelope's code tells
    // success "1" from failure "0".
    ASSERT_EQ(a["code"], "1") << r.body;
    EXPECT_EQ(a["data"]["choices"][0]["message"]["content"], "pong");
    // The upstream's answer had no "object" member, so this one is added on the way back.
    EXPECT_EQ(a["data"]["object"], "chat.completion");
    // The upstream sees the mapped model, and maxTokens under the OpenAI name max_tokens.
    json sent = up.last().json();
    EXPECT_EQ(sent["model"], "gpt-up");
    EXPECT_EQ(sent["max_tokens"], 16);
    auto logs = waitLogs(1);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(a["data"]["request_id"], logs[0].RequestId);
    EXPECT_EQ(logs[0].Method, "POST");
    // The log holds the OpenAI path, not the ai/gateway/chat path that was called.
    EXPECT_EQ(logs[0].Path, "/v1/chat/completions");
    EXPECT_EQ(logs[0].ClientIp, "127.0.0.1");
    EXPECT_EQ(logs[0].AccessTokenId, tokenId);
    EXPECT_EQ(logs[0].PromptTokens, 3);

    // Streamed: OpenAI chunks ending with [DONE].
    reply = Reply::sse({test::sseData(json{{"choices", {{{"index", 0}, {"delta", {{"content", "po"}}}}}}}),
                        test::sseData(json{{"choices", {{{"index", 0}, {"delta", {{"content", "ng"}}}, {"finish_reason", "stop"}}}}}),
                        "data: [DONE]\n\n"});
    r = call("ai/gateway/chat/stream", body, admin_);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/event-stream; charset=utf-8");
    EXPECT_NE(r.body.find(R"("delta":{"content":"po"})"), std::string::npos) << r.body;
    EXPECT_TRUE(r.body.ends_with("data: [DONE]\n\n"));
    logs = waitLogs(2);
    ASSERT_EQ(logs.size(), 2u);
    // A stream has no envelope to hold request_id, so the ID travels in a header.
    EXPECT_EQ(r.header("X-AI-Gateway-Request-ID"), logs[1].RequestId);

    // An upstream that refuses to start the stream: HTTP 502 in OpenAI form.
    reply = Reply::json(503, {{"error", {{"message", "overloaded"}}}});
    r = call("ai/gateway/chat/stream", body, admin_);
    // No event has gone out yet, so the status can still report the failure; the upstream's 503
    // becomes 502.
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(json::parse(r.body)["error"]["type"], "api_error");
    // And a failed whole answer: the failure envelope, logged as failed.
    r = call("ai/gateway/chat", body, admin_);
    EXPECT_EQ(json::parse(r.body)["code"], "0");
    logs = waitLogs(4);
    // One row for each call so far: whole, streamed, refused stream, failed whole. The last is
    // logs[3].
    ASSERT_EQ(logs.size(), 4u);
    EXPECT_EQ(logs[3].StatusCode, 502);
    EXPECT_EQ(logs[3].Success, 2u);
}

TEST_F(ChatTestHttp, RefusalsAreFailureEnvelopes) {
    // This upstream would answer 200, so a request that slipped past a check would show in
    // requestCount below.
    test::FakeUpstream up([](const test::RecordedRequest&) { return Reply::json(200, json::object()); });
    int64_t tokenId = setUpRoute(up.url());
    auto body = [&](json change) {
        json b = {{"tokenId", std::to_string(tokenId)}, {"model", "gpt"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
        // A merge patch removes members that are null and replaces arrays whole: {"tokenId": null}
        // therefore tests a missing tokenId, not a null one.
        b.merge_patch(change);
        return b;
    };
    const std::pair<json, std::string> cases[] = {
        {body({{"tokenId", nullptr}}), "tokenId 是必填项"},
        {body({{"messages", {{{"role", "User"}, {"content", "hi"}}}}}), "messages[0].role 无效"},
        {body({{"temperature", 2.5}}), "temperature 必须在 0 到 2 之间"},
        {body({{"tokenId", "12345"}}), "所选 API 密钥无效或已禁用"},
        {body({{"model", "unrouted"}}), "没有可用的模型渠道"},
    };
    for (const char* path : {"ai/gateway/chat", "ai/gateway/chat/stream"}) {
        for (const auto& [b, message] : cases) {
            SCOPED_TRACE(std::string(path) + " " + message);
            auto r = call(path, b, admin_);
            // The stream path refuses in the same way, with an ordinary envelope under HTTP 200
            // instead of events.
            EXPECT_EQ(r.status, 200);
            json a = json::parse(r.body);
            EXPECT_EQ(a["code"], "0");
            EXPECT_EQ(a["msg"], message);
        }
        auto noToken = json::parse(call(path, body({}), "").body);
        // A missing sign-in has its own code, "2", apart from the "0" of a refused request.
        EXPECT_EQ(noToken["code"], "2");
    }
    // Sent without `call`, which dumps a json value and so could not produce a broken body.
    auto bad = json::parse(test::request(port_, "POST", "/v1/ai/gateway/chat", "{oops",
                                         {{"Content-Type", "application/json"}, {"accessToken", admin_}})
                               .body);
    EXPECT_EQ(bad["msg"], "AI Chat参数解析失败");
    EXPECT_EQ(up.requestCount(), 0u);
    // Even the unrouted model, which passes the parameter checks, leaves no row.
    EXPECT_TRUE(waitLogs(0).empty());
}

}  // namespace
}  // namespace dv::ai
