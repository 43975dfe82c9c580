// Many streams at once through the gateway: clients that leave while others
// go on or before their upstream answered, a server stop while a thousand
// streams are open and more are opening, and a client that reads nothing
// while its upstream floods. Every stream is accounted once, and the streams
// still open or opening finish before the stop does.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <thread>
#include <vector>

#include "gateway_fixture.h"
#include "support/eventually.h"

using namespace dv;
using namespace dv::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

class StreamLoad : public GatewayFixture {
protected:
    static std::string chat() {
        return json{{"model", "gw-model"}, {"stream", true}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}}
            .dump();
    }
    // A key and a route without per-minute limits (the key's table default
    // is 60 a minute).
    ai::AccessToken unlimited(const std::string& upstream) {
        int64_t ch = addRoute("compat", upstream);
        db().query<ai::Channel>().where("id = ?", ch).update({{"rpm", 0}, {"tpm", 0}});
        auto k = addKey("sk-client");
        db().query<ai::AccessToken>().where("id = ?", k.ID).update({{"rpm", 0}, {"tpm", 0}});
        service->invalidateRouteTargets();
        return k;
    }
    std::unique_ptr<Connection> open() {
        auto conn = std::make_unique<Connection>(server.port, 30s);
        conn->send(formatRequest("POST", "/v1/chat/completions", chat(),
                                 {{"Authorization", "Bearer sk-client"}, {"Content-Type", "application/json"}}));
        return conn;
    }
    // Reads until `marker` arrived; false when the stream ended first.
    static bool readUntil(Connection& conn, const std::string& marker, std::string& got) {
        while (got.find(marker) == std::string::npos) {
            auto piece = conn.readChunk();
            if (!piece) return false;
            got += *piece;
        }
        return true;
    }
};

// Text events `gap` apart, then the finish and the terminator.
Reply events(int count, std::chrono::milliseconds gap) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
        out.push_back(sseData(json{{"choices", {{{"index", 0}, {"delta", {{"content", "t" + std::to_string(i)}}}}}}}));
    out.push_back(sseData(json{{"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}}},
                               {"usage", {{"prompt_tokens", 3}, {"completion_tokens", count}}}}));
    out.push_back("data: [DONE]\n\n");
    return Reply::sse(out, gap);
}

}  // namespace

TEST_P(StreamLoad, ClientsThatLeaveMidStreamWhileOthersReadOn) {
    constexpr int kStreams = 60;
    FakeUpstream up([](const RecordedRequest&) { return events(30, 20ms); });
    auto k = unlimited(up.url());

    std::vector<std::unique_ptr<Connection>> conns;
    for (int i = 0; i < kStreams; ++i) conns.push_back(open());
    std::vector<std::thread> readers;
    std::atomic<int> completed{0}, left{0};
    for (int i = 0; i < kStreams; ++i) {
        readers.emplace_back([&, i] {
            Connection& conn = *conns[static_cast<size_t>(i)];
            if (conn.readHead().status != 200) return;
            std::string got;
            if (i % 2 == 0) {
                if (readUntil(conn, "\"t3\"", got)) ++left;
                conn.close();  // hangs up with the upstream still sending
            } else if (readUntil(conn, "data: [DONE]", got) && got.find("\"t29\"") != std::string::npos) {
                ++completed;
            }
        });
    }
    for (auto& t : readers) t.join();
    EXPECT_EQ(left.load(), kStreams / 2);
    EXPECT_EQ(completed.load(), kStreams / 2);
    EXPECT_TRUE(up.waitClientsGone(kStreams / 2, 10s)) << "every upstream call of a client that left was cancelled";

    auto all = waitLogs(kStreams);
    ASSERT_EQ(all.size(), static_cast<size_t>(kStreams));
    int gone = 0, whole = 0;
    for (const auto& log : all) {
        EXPECT_EQ(log.Success, 1u) << log.ErrorMessage;
        gone += log.StatusCode == 499;
        whole += log.StatusCode == 200;
    }
    EXPECT_EQ(gone, kStreams / 2);
    EXPECT_EQ(whole, kStreams / 2);
    // Each request ends with its accounting: a second log would be stored by now.
    ASSERT_TRUE(dv::test::eventually([&] { return server.server->inFlight() == 0; }));
    EXPECT_EQ(logs().size(), static_cast<size_t>(kStreams)) << "one call log per stream";
    EXPECT_EQ(key(k.ID).SuccessCount, kStreams);
}

// No worker waits for an upstream's answer: a client that leaves meanwhile
// cancels the upstream call before it answered, and the call is accounted
// once, as a client gone.
TEST_P(StreamLoad, ClientsThatLeaveBeforeTheUpstreamAnswered) {
    constexpr int kStreams = 20;
    std::atomic<int> cancelled{0};
    FakeUpstream up([&](const RecordedRequest& r) {
        // Answers only once the gateway gave up on the call, or too late.
        if (dv::test::eventually([&] { return r.clientGone(); })) ++cancelled;
        return events(2, 0ms);
    });
    auto k = unlimited(up.url());

    std::vector<std::unique_ptr<Connection>> conns;
    for (int i = 0; i < kStreams; ++i) conns.push_back(open());
    dv::test::eventually([&] { return up.requestCount() >= kStreams; });
    ASSERT_EQ(up.requestCount(), static_cast<size_t>(kStreams));
    conns.clear();  // every client hangs up, no upstream has answered

    auto all = waitLogs(kStreams);
    ASSERT_EQ(all.size(), static_cast<size_t>(kStreams));
    for (const auto& log : all) {
        EXPECT_EQ(log.StatusCode, 499);
        EXPECT_EQ(log.Success, 1u);
        EXPECT_EQ(log.ErrorMessage, "");
        EXPECT_EQ(log.PromptTokens, 0);
    }
    dv::test::eventually([&] { return cancelled.load() >= kStreams; });
    EXPECT_EQ(cancelled.load(), kStreams) << "every upstream call was dropped unanswered";
    // Each request ends with its accounting: a second log would be stored by now.
    ASSERT_TRUE(dv::test::eventually([&] { return server.server->inFlight() == 0; }));
    EXPECT_EQ(logs().size(), static_cast<size_t>(kStreams)) << "one call log per stream";
    EXPECT_EQ(key(k.ID).SuccessCount, kStreams);
    EXPECT_EQ(server.server->inFlight(), 0u) << "nothing of the streams is left in flight";
}

TEST_P(StreamLoad, StopWithAThousandOpenStreamsLetsThemFinish) {
    constexpr int kStreams = 1000;
    constexpr int kOpening = 50;  // still waiting for their upstream's answer at the stop
    // Each upstream sends its first event, then holds the rest until every
    // stream is open and the stop has begun; the last few answer only then.
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> asked{0};
    auto released = [&] {
        std::unique_lock lock(mu);
        cv.wait_for(lock, 60s, [&] { return release; });
    };
    FakeUpstream up([&](const RecordedRequest&) {
        if (++asked > kStreams) released();
        Reply r = events(4, 0ms);
        r.steps.insert(r.steps.begin() + 1, Step{});
        r.steps[1].make = [&] {
            released();
            return std::string();
        };
        return r;
    });
    unlimited(up.url());

    std::vector<std::unique_ptr<Connection>> conns;
    std::vector<std::string> got(kStreams + kOpening);
    for (int i = 0; i < kStreams; ++i) conns.push_back(open());
    for (int i = 0; i < kStreams; ++i) {
        auto& conn = *conns[static_cast<size_t>(i)];
        ASSERT_EQ(conn.readHead().status, 200) << "stream " << i;
        ASSERT_TRUE(readUntil(conn, "\"t0\"", got[static_cast<size_t>(i)])) << "stream " << i;
    }
    for (int i = 0; i < kOpening; ++i) conns.push_back(open());
    dv::test::eventually([&] { return asked.load() >= kStreams + kOpening; });
    ASSERT_EQ(asked.load(), kStreams + kOpening);

    // Every stream is open and waits for its upstream's next event or answer.
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        server.stop();
        stopped = true;
    });
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    int finished = 0;
    for (int i = 0; i < kStreams + kOpening; ++i) {
        auto& conn = *conns[static_cast<size_t>(i)];
        if (i >= kStreams && conn.readHead().status != 200) continue;
        auto& text = got[static_cast<size_t>(i)];
        if (readUntil(conn, "data: [DONE]", text) && text.find("\"t3\"") != std::string::npos) ++finished;
    }
    stopper.join();
    EXPECT_TRUE(stopped.load());
    EXPECT_EQ(finished, kStreams + kOpening) << "streams open or opening at the stop run to their end";
    EXPECT_EQ(waitLogs(kStreams + kOpening).size(), static_cast<size_t>(kStreams + kOpening));
}

// The gateway holds no more of a flood than its socket buffers and the
// stream's queue: the upstream is paused until the client reads again, and
// then every event arrives in order.
TEST_P(StreamLoad, ASlowReaderHoldsBackAFloodingUpstream) {
    constexpr int kEvents = 7500;  // about 30 MB, within the answer size cap
    const std::string pad(4000, 'p');
    std::atomic<int> made{0};
    FakeUpstream up([&](const RecordedRequest&) {
        Reply r;
        r.streamed = true;
        r.headers = {{"Content-Type", "text/event-stream"}};
        for (int i = 0; i < kEvents; ++i) {
            Step step;
            step.make = [&, i] {
                ++made;
                return sseData(json{{"choices", {{{"index", 0}, {"delta", {{"content", std::to_string(i) + pad}}}}}}});
            };
            r.steps.push_back(std::move(step));
        }
        r.steps.push_back({0ms, sseData(json{{"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}}}})});
        r.steps.push_back({0ms, "data: [DONE]\n\n"});
        return r;
    });
    unlimited(up.url());
    auto conn = open();
    ASSERT_EQ(conn->readHead().status, 200);

    // Nothing is read until the upstream can send no more.
    int last = -1;
    for (int i = 0; i < 100 && made.load() != last; ++i) {
        last = made.load();
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_LT(made.load(), kEvents * 6 / 10) << "the upstream was not held back";

    std::string got;
    while (auto piece = conn->readChunk()) got += *piece;
    EXPECT_TRUE(got.ends_with("data: [DONE]\n\n"));
    size_t at = 0;
    for (int i = 0; i < kEvents; ++i) {
        at = got.find("\"content\":\"" + std::to_string(i) + "pp", at);
        ASSERT_NE(at, std::string::npos) << "event " << i;
    }
    auto all = waitLogs(1);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].StatusCode, 200);
    EXPECT_EQ(all[0].Success, 1u) << all[0].ErrorMessage;
}

DV_SQLITE_ONLY(StreamLoad);
