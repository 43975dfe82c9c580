// Streamed chats through the gateway over HTTP: exact bytes for both client
// dialects over each upstream dialect, every end of a stream with its call
// log, a client that leaves, and the keep-alive ticker.
#include <gtest/gtest.h>

#include "app/ai/service/relay/gateway_stream.h"
#include "gateway_fixture.h"
#include "stream_support.h"
#include "stream_upstreams.h"
#include "support/eventually.h"

using namespace dv;
using namespace dv::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

class StreamGateway : public GatewayFixture {
protected:
    static std::string chatBody(bool anthropic) {
        // The extra brace level makes messages an array holding one object.
        json body = {{"model", "gw-model"}, {"stream", true}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
        // The Anthropic Messages API requires max_tokens, while the OpenAI dialect can leave it
        // out.
        if (anthropic) body["max_tokens"] = 64;
        return body.dump();
    }
    // The fixed request ID lets tests match the response header and the call log against a known
    // value.
    HttpResponse stream(bool anthropic, const std::string& key = "sk-client") {
        auto h = bearer(key);
        h.push_back({"X-Request-ID", "req-golden"});
        return post(anthropic ? "/v1/messages" : "/v1/chat/completions", chatBody(anthropic), h);
    }
};

// A null finish_reason marks a chunk with more to follow. Tests pass "stop" to build the closing
// one.
std::string sseChat(const json& delta, const json& finish = nullptr) {
    return sseData(json{{"id", "up"}, {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}});
}

}  // namespace

TEST_P(StreamGateway, GoldenBytesForEveryDialectPair) {
    Reply reply;
    // The handler captures reply by reference, so one upstream server serves every script. Each
    // reply has to be assigned before the request that will read it.
    FakeUpstream up([&](const RecordedRequest&) { return reply; });
    auto k = addKey("sk-client");
    // Logs pile up over both loops, so the expected count runs on across scripts instead of
    // restarting.
    size_t expectedLogs = 0;
    for (const auto& script : upstreamScripts()) {
        // Channels from earlier rounds are switched off before the new one is added, which leaves
        // the current script's protocol as the only route.
        db().exec("UPDATE dv_ai_channel SET status = 2");
        addRoute(script.protocol, up.url(), R"({"gw-model":"up-model"})");
        for (bool anthropic : {false, true}) {
            std::string name = std::string(anthropic ? "anthropic" : "openai") + "_over_" + script.name + ".sse";
            SCOPED_TRACE(name);
            reply = Reply::sse(script.events);
            auto r = stream(anthropic);
            ASSERT_EQ(r.status, 200) << r.body;
            EXPECT_EQ(r.header("Content-Type"), "text/event-stream; charset=utf-8");
            EXPECT_EQ(r.header("Cache-Control"), "no-cache");
            EXPECT_EQ(r.header("Connection"), "keep-alive");
            EXPECT_EQ(r.header("X-AI-Gateway-Request-ID"), "req-golden");
            expectGolden(name, stable(r.body));
            // The upstream was asked for the account's model, streamed.
            json sent = up.last().json();
            // Gemini's API carries the model and the streaming choice in the URL path, so there
            // are no body fields to compare for it.
            if (script.kind != llm::ProviderKind::Gemini) {
                EXPECT_EQ(sent["model"], "up-model");
                EXPECT_EQ(sent["stream"], true);
            } else {
                EXPECT_NE(up.last().path.find("up-model:streamGenerateContent"), std::string::npos) << up.last().path;
            }
            auto all = waitLogs(++expectedLogs);
            ASSERT_EQ(all.size(), expectedLogs);
            const auto& log = all.back();
            EXPECT_EQ(log.RequestId, "req-golden");
            EXPECT_EQ(log.Path, anthropic ? "/v1/messages" : "/v1/chat/completions");
            EXPECT_EQ(log.Model, "gw-model");
            EXPECT_EQ(log.StatusCode, 200);
            EXPECT_EQ(log.Success, 1u);
            // The same token figures are expected for every script, so usage has to come out alike
            // whatever the upstream dialect calls its fields.
            EXPECT_EQ(log.CompletionTokens, 9);
            EXPECT_EQ(log.CacheReadTokens, 10);
        }
    }
    // Each script runs once per client dialect and every run counts as a success. The key is read
    // again by ID because k was fetched before the calls.
    EXPECT_EQ(key(k.ID).SuccessCount, 6);
}

TEST_P(StreamGateway, EveryEndLeavesOneCallLog) {
    Reply reply;
    FakeUpstream up([&](const RecordedRequest&) { return reply; });
    addRoute("compat", up.url());
    addKey("sk-client");
    auto finish = sseChat(json::object(), "stop");
    auto usage = sseData(json::parse(R"({"id":"up","choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})"));
    auto text = sseChat({{"content", "partial"}});
    // The upstream's own error text quotes the account key, so a leak would show up in the client
    // body or in the log.
    auto error = sseData(json::parse(R"({"error":{"message":"upstream broke with key sk-upstream-secret","type":"server_error"}})"));
    // The client's status and the logged one are separate because a stream's 200 is already sent
    // when a later failure occurs, so only the log can report 502. Success is 1 for a good call
    // and 2 for a failed one. Prompt tokens are nonzero only in the case that sends a usage frame.
    struct Case {
        const char* name;
        Reply reply;
        int httpStatus;
        int logStatus;
        unsigned success;
        std::string logError;  // substring
        int64_t prompt;
        bool done;
    };
    // Sends the same single frame as "ended without finish"; only the way the connection ends
    // differs.
    Reply cut = Reply::sse({text});
    cut.cut = true;
    const Case cases[] = {
        {"opening failed", Reply::json(500, {{"error", {{"message", "down: sk-upstream-secret"}}}}), 502, 502, 2, "down", 0, false},
        {"finished", Reply::sse({text, finish, usage, "data: [DONE]\n\n"}), 200, 200, 1, "", 5, true},
        // A failed call's status below 400 is logged as 502.
        {"ended without finish", Reply::sse({text}), 200, 502, 2, ai::kStreamEndedEarly, 0, true},
        {"cut off without finish", cut, 200, 502, 2, "", 0, true},
        {"ended after an error", Reply::sse({text, error}), 200, 502, 2, "upstream broke", 0, true},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reply = c.reply;
        auto r = post("/v1/chat/completions", StreamGateway::chatBody(false), bearer("sk-client"));
        EXPECT_EQ(r.status, c.httpStatus);
        EXPECT_EQ(r.body.ends_with("data: [DONE]\n\n"), c.done) << r.body;
        EXPECT_EQ(r.body.find("sk-upstream-secret"), std::string::npos) << "the account key is masked";
        // When the opening fails no stream has begun, so the client gets a real 502 with a JSON
        // body and without the gateway's request ID header.
        if (c.httpStatus == 502) {
            json body = json::parse(r.body);
            EXPECT_EQ(body["error"]["type"], "api_error");
            EXPECT_FALSE(r.hasHeader("X-AI-Gateway-Request-ID"));
        }
        auto all = waitLogs(++n);
        ASSERT_EQ(all.size(), n);
        const auto& log = all.back();
        EXPECT_EQ(log.StatusCode, c.logStatus);
        EXPECT_EQ(log.Success, c.success);
        // Searching for an empty string matches at position 0, so cases with an empty logError
        // accept any message here.
        EXPECT_NE(log.ErrorMessage.find(c.logError), std::string::npos) << log.ErrorMessage;
        EXPECT_EQ(log.ErrorMessage.find("sk-upstream-secret"), std::string::npos);
        EXPECT_EQ(log.PromptTokens, c.prompt);
    }
    // Error frames carry the masked text, and the stream goes on to the end.
    reply = Reply::sse({error, text});
    auto r = post("/v1/chat/completions", StreamGateway::chatBody(false), bearer("sk-client"));
    // The frame is rebuilt rather than passed through: the upstream's type "server_error" reaches
    // the client as "api_error".
    EXPECT_NE(r.body.find(R"(data: {"error":{"message":"upstream broke with key ********","type":"api_error"}})"),
              std::string::npos)
        << r.body;
    EXPECT_NE(r.body.find("partial"), std::string::npos);
    // A stream refused at admission gets a JSON error, not a stream.
    auto refused = post("/v1/chat/completions", StreamGateway::chatBody(false), bearer("sk-wrong"));
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.header("Content-Type"), "application/json");
    // The count is taken from the stored logs, so the checks below start from what the calls above
    // actually left.
    n = waitLogs(n + 1).size();
    // A chat model that cannot be built fails the admitted call at once, in
    // either dialect: answered 502 and accounted once (the first call reads
    // the new route on a worker, the others admit on the I/O thread).
    db().exec("UPDATE dv_ai_channel SET status = 2");
    // The empty base URL is what keeps the chat model from being built, and the error text names
    // BaseURL.
    addRoute("compat", "");
    for (bool anthropic : {false, true, false}) {
        SCOPED_TRACE(anthropic ? "anthropic" : "openai");
        r = post(anthropic ? "/v1/messages" : "/v1/chat/completions", StreamGateway::chatBody(anthropic),
                 bearer("sk-client"));
        EXPECT_EQ(r.status, 502);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_NE(r.body.find("BaseURL"), std::string::npos) << r.body;
        auto all = waitLogs(++n);
        ASSERT_EQ(all.size(), n);
        EXPECT_EQ(all.back().StatusCode, 502);
        EXPECT_EQ(all.back().Success, 2u);
        EXPECT_EQ(all.back().Path, anthropic ? "/v1/messages" : "/v1/chat/completions");
    }
}

TEST_P(StreamGateway, ClientThatLeavesCancelsTheUpstream) {
    std::vector<std::string> events;
    for (int i = 0; i < 100; ++i) events.push_back(sseChat({{"content", "t" + std::to_string(i)}}));
    // A hundred frames 50 ms apart last about five seconds, so a client that leaves after the
    // third token is well inside the stream.
    FakeUpstream up([&](const RecordedRequest&) { return Reply::sse(events, 50ms); });
    addRoute("compat", up.url());
    auto k = addKey("sk-client");
    for (bool anthropic : {false, true}) {
        SCOPED_TRACE(anthropic ? "anthropic" : "openai");
        // The counter keeps growing over both rounds, so its value is noted before connecting and
        // the check waits for one more.
        int gone = up.clientsGone();
        size_t before = logs().size();
        {
            Connection conn(server.port);
            conn.send(formatRequest("POST", anthropic ? "/v1/messages" : "/v1/chat/completions",
                                    StreamGateway::chatBody(anthropic),
                                    {{"Authorization", "Bearer sk-client"}, {"Content-Type", "application/json"}}));
            auto head = conn.readHead();
            ASSERT_EQ(head.status, 200);
            std::string got;
            // Pieces are joined before searching because a token may be split across chunks. An
            // empty result means the stream ended before "t2" arrived, which fails the test.
            while (got.find("t2") == std::string::npos) {
                auto piece = conn.readChunk();
                ASSERT_TRUE(piece) << got;
                got += *piece;
            }
        }  // the client hangs up mid-stream
        EXPECT_TRUE(up.waitClientsGone(gone + 1, 5s)) << "the upstream call was cancelled";
        auto all = waitLogs(before + 1);
        ASSERT_EQ(all.size(), before + 1);
        // A client hanging up is logged as 499 yet still counts as a success with no error
        // message, so it does not weigh against the key. The SuccessCount of 2 at the end confirms
        // this for both dialects.
        EXPECT_EQ(all.back().StatusCode, 499);
        EXPECT_EQ(all.back().Success, 1u);
        EXPECT_EQ(all.back().ErrorMessage, "");
        // The request ends with its accounting: a second log would be stored by now.
        ASSERT_TRUE(dv::test::eventually([&] { return server.server->inFlight() == 0; }));
        EXPECT_EQ(logs().size(), before + 1) << "one call log per stream";
    }
    EXPECT_EQ(key(k.ID).SuccessCount, 2);
}

// The upstream reads the call on the connection kept from the one before and
// closes it without answering: it has the call once (not again on a new
// connection), the client gets the transport error, and the call is
// accounted once, whole or streamed.
TEST_P(StreamGateway, AnUnansweredCallIsNotSentAgain) {
    auto k = addKey("sk-client");
    size_t n = 0;
    for (bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "streamed" : "whole");
        // Atomic because the test thread flips it while the upstream's handler reads it. It is
        // declared before the upstream so that it outlives the handler that refers to it.
        std::atomic<bool> answer{true};
        FakeUpstream up([&](const RecordedRequest&) {
            Reply r;
            if (!answer) r.unanswered = true;
            else if (streamed) r = Reply::sse({sseChat({{"content", "ok"}}, "stop"), "data: [DONE]\n\n"});
            else r = Reply::json(200, {{"id", "up"}, {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "ok"}}}, {"finish_reason", "stop"}}}}});
            return r;
        });
        db().exec("UPDATE dv_ai_channel SET status = 2");
        addRoute("compat", up.url());
        json body = json::parse(StreamGateway::chatBody(false));
        // chatBody() asks for a stream every time, so the flag is overwritten to cover whole
        // replies too.
        body["stream"] = streamed;
        // This first call is answered so that a kept connection exists for the second one to
        // reuse.
        ASSERT_EQ(post("/v1/chat/completions", body.dump(), bearer("sk-client")).status, 200);
        n = waitLogs(n + 1).size();
        answer = false;
        auto r = post("/v1/chat/completions", body.dump(), bearer("sk-client"));
        // Nothing has reached the client yet in either mode, so even the streamed call can still
        // answer with a plain 502.
        EXPECT_EQ(r.status, 502);
        EXPECT_EQ(json::parse(r.body, nullptr, false)["error"]["message"], "上游请求失败: Empty reply from server") << r.body;
        auto got = up.requests();
        // The upstream is new in each round, so two requests mean the answered call plus the
        // unanswered one. A resend would make it three.
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1].connection, got[0].connection) << "sent on the kept connection";
        auto all = waitLogs(++n);
        ASSERT_TRUE(dv::test::eventually([&] { return server.server->inFlight() == 0; }));
        // waitLogs() was asked for n entries, so the logs are read again once no request is in
        // flight, when a duplicate entry would already be stored.
        all = logs();
        ASSERT_EQ(all.size(), n) << "one call log per call";
        EXPECT_EQ(all.back().StatusCode, 502);
        EXPECT_EQ(all.back().Success, 2u);
        EXPECT_EQ(all.back().ErrorMessage, "上游请求失败: Empty reply from server");
    }
    // One unanswered call per round makes two failures; the answered calls leave this counter
    // alone.
    EXPECT_EQ(key(k.ID).FailureCount, 2);
}

TEST_P(StreamGateway, KeepAliveCommentsWhileTheUpstreamIsQuiet) {
    // The interval is set through a free function and not per request, so it stays in force for
    // later tests until it is set again.
    ai::setStreamKeepAliveInterval(100ms);
    FakeUpstream up([&](const RecordedRequest&) {
        Reply r;
        r.streamed = true;
        r.headers = {{"Content-Type", "text/event-stream"}};
        // Each step pairs a delay with the text sent after it. The 450 ms silence before "b" is
        // the only gap long enough for a 100 ms ticker to fire.
        r.steps = {{0ms, sseChat({{"content", "a"}})}, {450ms, sseChat({{"content", "b"}})},
                   {0ms, sseChat(json::object(), "stop")}, {0ms, "data: [DONE]\n\n"}};
        return r;
    });
    addRoute("compat", up.url());
    addKey("sk-client");
    auto r = post("/v1/chat/completions", StreamGateway::chatBody(false), bearer("sk-client"));
    // Set back before the ASSERT checks, since a failing ASSERT returns from the test and would
    // leave the short interval active.
    ai::setStreamKeepAliveInterval(15s);
    auto a = r.body.find("\"content\":\"a\"");
    auto b = r.body.find("\"content\":\"b\"");
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    // Only the stretch between the two tokens is counted, so comments sent elsewhere in the stream
    // do not affect the result.
    std::string between = r.body.substr(a, b - a);
    size_t ticks = 0;
    for (size_t p = between.find(": keep-alive\n\n"); p != std::string::npos; p = between.find(": keep-alive\n\n", p + 1)) ++ticks;
    // Ticks near 100, 200, 300 and 400 ms make about four. The range from 2 to 5 leaves room for
    // scheduling delays.
    EXPECT_GE(ticks, 2u) << r.body;
    EXPECT_LE(ticks, 5u);
    EXPECT_TRUE(r.body.ends_with("data: [DONE]\n\n"));
}

DV_SQLITE_ONLY(StreamGateway);
