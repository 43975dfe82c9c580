// The health answer apart from what it reports on: the ping's outcome, a
// ping that does not answer within the bound, probes sharing one ping, and
// an answer while every request worker is held.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ai/service/relay/gateway_health.h"
#include "core/http/context.h"
#include "support/gate.h"
#include "support/http_client.h"
#include "support/test_server.h"
#include "support/eventually.h"

namespace dv::ai {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const json kOk = {{"status", "ok"}, {"database", "ok"}};
const json kUnavailable = {{"status", "unhealthy"}, {"database", "unavailable"}};

TEST(HealthCheck, AnswersTheDatabaseWithinItsBoundWhateverElseWaits) {
    test::Gate pingGate, workersGate;
    std::atomic<bool> holdPing{false}, failPing{false};
    std::atomic<int> pings{0}, blocked{0};
    HealthCheck health(
        [&] {
            ++pings;
            if (holdPing) pingGate.wait();
            if (failPing) throw std::runtime_error("connection refused");
        },
        200ms);
    test::TestServer s;
    http::RouteOptions onIoThread;
    onIoThread.ioThread = true;
    s.root().get("/healthz", [&](http::Context& c) { health.answer(c); }, onIoThread);
    s.root().get("/block", [&](http::Context& c) {
        ++blocked;
        workersGate.wait();
        c.send("done");
    });
    std::shared_ptr<void> opensAtExit(nullptr, [&](void*) {
        pingGate.release();
        workersGate.release();
    });
    http::Server::Options options;
    options.workers.maxBusyThreads = 2;
    s.start(options);
    auto health200 = [&] { return json::parse(test::get(s.port, "/healthz").body, nullptr, false); };

    EXPECT_EQ(health200(), kOk);
    failPing = true;
    auto r = test::get(s.port, "/healthz");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(json::parse(r.body, nullptr, false), kUnavailable);
    failPing = false;

    // Every request worker held by handlers that block without saying so.
    std::vector<std::unique_ptr<test::Connection>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<test::Connection>(s.port, 60s));
        ASSERT_TRUE(held.back()->send(test::formatRequest("GET", "/block", {}, {})));
    }
    ASSERT_TRUE(test::eventually([&] { return blocked.load() == 2; }));
    EXPECT_EQ(health200(), kOk);

    // A ping that does not answer: each probe meanwhile is answered
    // unavailable at its bound, and they all wait on that one ping.
    holdPing = true;
    int before = pings.load();
    std::vector<std::future<test::HttpResponse>> probes;
    for (int i = 0; i < 4; ++i) probes.push_back(std::async(std::launch::async, [&] { return test::get(s.port, "/healthz"); }));
    for (auto& p : probes) {
        auto answer = p.get();
        EXPECT_EQ(answer.status, 503);
        EXPECT_EQ(json::parse(answer.body, nullptr, false), kUnavailable);
    }
    EXPECT_EQ(pings.load(), before + 1);
    holdPing = false;
    pingGate.release();
    ASSERT_TRUE(test::eventually([&] { return health200() == kOk; }));

    workersGate.release();
    for (auto& c : held) EXPECT_EQ(c->readResponse().body, "done");
}

}  // namespace
}  // namespace dv::ai
