// Long polls and streams waiting without a thread: what wakes them, and
// what a client that leaves takes with it, on every database.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "app/apps/remote-agent/service/agent_tokens.h"
#include "app/apps/remote-agent/service/conversation_service.h"
#include "core/http/shutdown.h"
#include "remote_agent_fixture.h"

namespace dv::test {
namespace {

using json = nlohmann::json;
using namespace remoteagent;

// The claim tick is an hour: whatever answers a poll here is the in-process
// wake, or a tick the test runs itself.
class ParkedPolls : public RemoteAgentTest {
protected:
    ParkedPolls() {
        claimInterval = std::chrono::hours(1);
        serverOptions.workers.minThreads = 2;
        serverOptions.workers.maxThreads = 4;
    }

    CommandWaits& waits() { return services->conversationService->commandWaits(); }
    WaitReads& waitReads() { return services->conversationService->waitReads(); }
    std::string conversationFor(const std::string& agentKey) {
        auto e = admin("conversation/create", {{"agentId", std::to_string(stored(agentKey).ID)}, {"cliType", "CODEX"}});
        EXPECT_TRUE(e.ok()) << e.raw;
        return e.data.value("id", "");
    }
    // A turn the agent runs, whose message streams poll on.
    std::string runningTurn(FakeAgent& agent, const std::string& conv) {
        auto sent = admin("conversation/message/send", {{"conversationId", conv}, {"content", "go"}});
        EXPECT_TRUE(sent.ok()) << sent.raw;
        EXPECT_TRUE(agent.poll().data.is_object());
        return sent.data["assistantMessage"]["id"];
    }
};

TEST_P(ParkedPolls, ATurnQueuedInThisProcessWakesThePollAtOnce) {
    FakeAgent agent = onlineAgent("woken");
    std::string conv = conversationFor("woken");
    Envelope polled;
    std::thread poller([&] { polled = agent.poll(25); });
    ASSERT_TRUE(eventually([&] { return waits().parked() == 1; }));
    auto sent = admin("conversation/message/send", {{"conversationId", conv}, {"content", "go"}});
    ASSERT_TRUE(sent.ok()) << sent.raw;
    poller.join();
    ASSERT_TRUE(polled.ok() && polled.data.is_object()) << polled.raw;
    EXPECT_EQ(polled.data["assistantMessageId"], sent.data["assistantMessage"]["id"]);
    EXPECT_EQ(polled.data["nextChunkSequence"], 1);
    EXPECT_EQ(waits().parked(), 0u);
}

TEST_P(ParkedPolls, TheTickFindsATurnAnotherInstanceQueued) {
    FakeAgent agent = onlineAgent("remote");
    FakeAgent other = onlineAgent("bystander");
    Envelope polled, idle;
    std::thread poller([&] { polled = agent.poll(25); });
    std::thread bystander([&] { idle = other.poll(25); });
    ASSERT_TRUE(eventually([&] { return waits().parked() == 2; }));
    // Written straight to the tables, as another instance's send writes it:
    // nothing in this process is told.
    Turn t = holdTurn(stored("remote"), kMessagePending, kCommandPending);
    waits().tickNow();
    poller.join();
    ASSERT_TRUE(polled.ok() && polled.data.is_object()) << polled.raw;
    EXPECT_EQ(polled.data["commandId"], std::to_string(t.command));
    EXPECT_EQ(db().getById<Command>(t.command).Attempt, 2);  // the held turn was claimed once already
    EXPECT_EQ(db().getById<Message>(t.assistant).Status, "STREAMING");
    EXPECT_EQ(waits().parked(), 1u);  // the other agent's poll waits on
    dv::shutdown::request();
    bystander.join();
    dv::shutdown::resetForTests();
    EXPECT_TRUE(idle.ok() && idle.data.is_null()) << idle.raw;
}

TEST_P(ParkedPolls, AClientThatLeavesLeavesNothingBehind) {
    FakeAgent agent = onlineAgent("leaver");
    {
        Connection conn(port);
        conn.send(formatRequest("GET", "/v1/remote-agent/command/next?waitSeconds=25", "", agent.auth()));
        ASSERT_TRUE(eventually([&] { return waits().parked() == 1; }));
        EXPECT_EQ(server.server->inFlight(), 1u);
    }
    EXPECT_TRUE(eventually([&] { return waits().parked() == 0 && server.server->inFlight() == 0; }));
    // A turn for the agent now finds no poll to hand it to: it stays queued.
    std::string conv = conversationFor("leaver");
    std::string m = admin("conversation/message/send", {{"conversationId", conv}, {"content", "go"}})
                        .data["assistantMessage"]["id"];
    waits().tickNow();
    EXPECT_EQ(db().query<Command>().whereEq("assistant_message_id", std::stoll(m)).first().Status, "PENDING");
}

std::string messageStreamRequest(const std::string& messageId) {
    return formatRequest("POST", "/v1/ai-applications/remote-agent/conversation/message/stream",
                         json{{"messageId", messageId}}.dump(), {{"Content-Type", "application/json"}});
}

TEST_P(ParkedPolls, AMessageStreamPollsOnAndItsClientLeavesNothingBehind) {
    FakeAgent agent = onlineAgent("watched");
    std::string m = runningTurn(agent, conversationFor("watched"));
    {
        Connection conn(port);
        conn.send(messageStreamRequest(m));
        conn.readHead();
        auto first = conn.readChunk();
        ASSERT_TRUE(first && first->starts_with("event: status\ndata: ")) << first.value_or("(end)");
        EXPECT_EQ(waitReads().openStreams(), 1u);
        // Output written after the first poll comes with a later one.
        ASSERT_TRUE(agent.chunks(m, {"late"}).ok());
        std::optional<std::string> frame;
        do frame = conn.readChunk();
        while (frame && !frame->starts_with("event: chunk\n"));
        ASSERT_TRUE(frame);
        EXPECT_NE(frame->find("\"content\":\"late\""), std::string::npos) << *frame;
    }
    EXPECT_TRUE(eventually([&] { return waitReads().openStreams() == 0 && server.server->inFlight() == 0; }));
}

// A poll parked with a token that then stops working claims nothing: a turn
// sent after the change goes to a poll with the agent's new token. A change
// made here ends the old poll before the change answers; one another instance
// wrote (straight to the tables here, the tick claiming as it would for that
// instance's turn) is refused by the claim itself, in the database.
TEST_P(ParkedPolls, APollWhoseTokenStoppedWorkingClaimsNothing) {
    auto setStatus = [&](int64_t id, bool enabled) {
        auto e = admin("agent/status", {{"id", std::to_string(id)}, {"enabled", enabled}});
        EXPECT_TRUE(e.ok()) << e.raw;
    };
    struct Case {
        const char* name;
        // Replaces or clears the token of the agent, which holds T1; leaves
        // `agent` with what it needs to register again, or its new token.
        std::function<void(FakeAgent& agent, int64_t id)> change;
        bool madeHere;
        bool reRegisters;
    };
    const Case cases[] = {
        {"disabled and enabled again",
         [&](FakeAgent&, int64_t id) {
             setStatus(id, false);
             setStatus(id, true);
         },
         true, true},
        {"registration token rotated",
         [&](FakeAgent& agent, int64_t id) {
             setStatus(id, true);  // offline with its token kept: the poll waits on
             EXPECT_EQ(waits().parked(), 1u);
             auto rotated = parseEnvelope(
                 postJson(port, "/v1/ai-applications/remote-agent/agent/rotate-token?id=" + std::to_string(id), ""));
             EXPECT_TRUE(rotated.ok()) << rotated.raw;
             agent.registrationToken =
                 FakeAgent(port, rotated.data.value("configYaml", "")).registrationToken;
         },
         true, true},
        {"registered again", [](FakeAgent&, int64_t) {}, true, true},
        {"disabled", [&](FakeAgent&, int64_t id) { setStatus(id, false); }, true, false},
        {"deleted", [&](FakeAgent&, int64_t id) { EXPECT_TRUE(admin("agent/delete", {{"id", std::to_string(id)}}).ok()); },
         true, false},
        {"registered again on another instance",
         [&](FakeAgent& agent, int64_t id) {
             agent.token = generateAgentToken();
             db().query<Agent>().whereEq("id", id).update({{"token_hash", hashAgentToken(agent.token)}});
         },
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string key = "stale-" + std::to_string(&c - cases);
        FakeAgent agent = onlineAgent(key);
        const int64_t id = stored(key).ID;
        std::string conv = conversationFor(key);
        FakeAgent old = agent;
        Envelope stale, fresh;
        std::jthread first([&] { stale = old.poll(25); });
        ASSERT_TRUE(eventually([&] { return waits().parked() == 1; }));
        c.change(agent, id);
        if (c.reRegisters) ASSERT_TRUE(agent.registerAgent().ok());
        if (c.madeHere) {
            // Ended before the change answered: no turn is needed to find out.
            EXPECT_EQ(waits().parked(), 0u);
            first.join();
            EXPECT_EQ(stale.msg, "Agent 令牌无效") << stale.raw;
            EXPECT_TRUE(stale.data.is_null()) << stale.raw;
            if (!c.reRegisters) continue;
        }
        // Parked behind the old poll when that one is still there.
        std::jthread second([&] { fresh = agent.poll(25); });
        ASSERT_TRUE(eventually([&] { return waits().parked() == (c.madeHere ? 1u : 2u); }));
        std::string assistant;
        if (c.madeHere) {
            auto sent = admin("conversation/message/send", {{"conversationId", conv}, {"content", "go"}});
            ASSERT_TRUE(sent.ok()) << sent.raw;
            assistant = sent.data["assistantMessage"]["id"];
        } else {
            assistant = std::to_string(holdTurn(stored(key), kMessagePending, kCommandPending).assistant);
            waits().tickNow();
        }
        second.join();
        ASSERT_TRUE(fresh.ok() && fresh.data.is_object()) << fresh.raw;
        EXPECT_EQ(fresh.data["assistantMessageId"], assistant);
        if (!c.madeHere) {
            // Refused by its claim, which left the turn to the poll behind it.
            first.join();
            EXPECT_EQ(stale.msg, "Agent 令牌无效") << stale.raw;
        }
        EXPECT_EQ(waits().parked(), 0u);
    }
}

// Waiting costs no worker: a server of four answers a send while thirty
// polls and streams are open on it, and the send wakes a poll.
TEST_P(ParkedPolls, OpenPollsAndStreamsHoldNoWorker) {
    FakeAgent agent = onlineAgent("crowded");
    std::string conv = conversationFor("crowded");
    FakeAgent writer = onlineAgent("writer");
    std::string running = runningTurn(writer, conversationFor("writer"));
    std::vector<std::unique_ptr<Connection>> polls, streams;
    for (int i = 0; i < 10; ++i) {
        streams.push_back(std::make_unique<Connection>(port));
        streams.back()->send(messageStreamRequest(running));
        polls.push_back(std::make_unique<Connection>(port));
        polls.back()->send(formatRequest("GET", "/v1/remote-agent/command/next?waitSeconds=25", "", agent.auth()));
        ASSERT_TRUE(eventually([&] { return waits().parked() == polls.size(); }));  // parked in this order
        streams.push_back(std::make_unique<Connection>(port));
        streams.back()->send(formatRequest("GET", "/v1/ai-applications/remote-agent/agent/events", "", {}));
    }
    ASSERT_TRUE(eventually([&] {
        return waits().parked() == 10 && agents().broker().subscribers() == 10 && waitReads().openStreams() == 10;
    }));
    auto sent = admin("conversation/message/send", {{"conversationId", conv}, {"content", "go"}});
    ASSERT_TRUE(sent.ok()) << sent.raw;
    // The first poll parked is the first handed a turn.
    auto first = parseEnvelope(polls.front()->readResponse());
    ASSERT_TRUE(first.ok() && first.data.is_object()) << first.raw;
    EXPECT_EQ(first.data["assistantMessageId"], sent.data["assistantMessage"]["id"]);
    EXPECT_EQ(waits().parked(), 9u);
}

// A heartbeat waits for its commit and what follows it without a worker:
// with every heartbeat's status change held, a server of four still answers
// an administrator, and then each heartbeat its own.
TEST_P(ParkedPolls, HeartbeatsAwaitingTheirCommitHoldNoWorker) {
    constexpr int kAgents = 12;
    std::vector<FakeAgent> fleet;
    for (int i = 0; i < kAgents; ++i) fleet.push_back(onlineAgent("beat-" + std::to_string(i)));
    std::atomic<bool> released{false};
    std::atomic<int> held{0};
    struct Release {
        std::atomic<bool>& released;
        ~Release() {
            released = true;
            released.notify_all();
        }
    } release{released};
    agents().SetStatusChangeHandler([&](const Agent&, const std::string&) {
        ++held;
        released.wait(false);
    });
    std::vector<std::unique_ptr<Connection>> beats;
    std::string busy = json{{"cpuUsage", 50}, {"memoryUsed", 1024}, {"busy", true}}.dump();
    for (FakeAgent& a : fleet) {
        Headers headers = a.auth();
        headers.push_back({"Content-Type", "application/json"});
        beats.push_back(std::make_unique<Connection>(port));
        beats.back()->send(formatRequest("POST", "/v1/remote-agent/heartbeat", busy, headers));
    }
    ASSERT_TRUE(eventually([&] { return held > 0 && server.server->inFlight() == kAgents; }));
    auto page = admin("agent/page", json::object());
    EXPECT_TRUE(page.ok()) << page.raw;
    released = true;
    released.notify_all();
    for (size_t i = 0; i < beats.size(); ++i) {
        auto answer = parseEnvelope(beats[i]->readResponse());
        ASSERT_TRUE(answer.ok()) << i << ": " << answer.raw;
        EXPECT_EQ(answer.data["status"], "BUSY") << i;
    }
    EXPECT_EQ(held, kAgents);
    EXPECT_TRUE(eventually([&] { return server.server->inFlight() == 0; }));
}

DV_ALL_DATABASES(ParkedPolls);

}  // namespace
}  // namespace dv::test
