// Liveness timers, the agent event broker and the agent-event stream.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/http/shutdown.h"
#include "remote_agent_fixture.h"
#include "support/eventually.h"

namespace dv::test {
namespace {

using json = nlohmann::json;
using namespace remoteagent;
using std::chrono::milliseconds;

TEST(AgentEventBroker, AFullQueueKeepsTheNewest32) {
    AgentEventBroker broker;
    auto sub = broker.subscribe();
    for (int i = 0; i < 33; ++i) {
        AgentEvent e{"upsert", {}, "", nullptr};
        e.agent.ID = i;
        broker.publish(e);
    }
    ASSERT_EQ(sub.queue->size(), 32u);
    for (int i = 1; i <= 32; ++i) EXPECT_EQ(sub.queue->tryPop()->agent.ID, i);
    sub.cancel();
    sub.cancel();  // a second cancel does nothing
    EXPECT_EQ(broker.subscribers(), 0u);
    broker.publish({"upsert", {}, "", nullptr});
    EXPECT_FALSE(sub.queue->tryPop());
}

// Every reader is woken by the broker's thread for each publish and finds
// the events in publishing order.
TEST(AgentEventBroker, ReadersAreWokenForEachPublish) {
    AgentEventBroker broker;
    constexpr int kReaders = 4, kEvents = 3;
    std::vector<AgentEventBroker::Subscription> subs;
    std::vector<std::vector<int64_t>> seen(kReaders);
    std::mutex mu;
    for (int r = 0; r < kReaders; ++r) subs.push_back(broker.subscribe());
    for (int r = 0; r < kReaders; ++r)
        subs[r].queue->onWake([&, r] {
            std::lock_guard lock(mu);
            while (auto e = subs[r].queue->tryPop()) seen[r].push_back(e->agent.ID);
        });
    for (int i = 1; i <= kEvents; ++i) {
        AgentEvent e{"upsert", {}, "", nullptr};
        e.agent.ID = i;
        broker.publish(e);
    }
    // A reader left unwoken would keep its events queued.
    EXPECT_TRUE(dv::test::eventually(
        [&] {
            std::lock_guard lock(mu);
            for (const auto& s : seen)
                if (s.size() < kEvents) return false;
            return true;
        },
        std::chrono::seconds(5)));
    for (auto& s : subs) s.queue->onWake(nullptr);
    std::lock_guard lock(mu);
    for (int r = 0; r < kReaders; ++r) EXPECT_EQ(seen[r], (std::vector<int64_t>{1, 2, 3})) << "reader " << r;
}

// Readers are woken at most once per round, but a burst of half a queue
// wakes them before the round is due: a reader that keeps up loses nothing.
TEST(AgentEventBroker, HalfAQueuePublishedWakesTheReadersBeforeTheirRound) {
    AgentEventBroker broker(std::chrono::hours(1));
    auto sub = broker.subscribe();
    std::mutex mu;
    std::vector<int64_t> seen;
    sub.queue->onWake([&] {
        std::lock_guard lock(mu);
        while (auto e = sub.queue->tryPop()) seen.push_back(e->agent.ID);
    });
    auto seenCount = [&] {
        std::lock_guard lock(mu);
        return seen.size();
    };
    auto publish = [&](int64_t id) {
        AgentEvent e{"upsert", {}, "", nullptr};
        e.agent.ID = id;
        broker.publish(e);
    };
    constexpr int64_t kHalf = AgentEventQueue::kCapacity / 2;
    publish(1);  // the first round is due at once
    ASSERT_TRUE(dv::test::eventually([&] { return seenCount() == 1; }, std::chrono::seconds(5)));
    for (int64_t id = 2; id <= 1 + kHalf; ++id) publish(id);
    EXPECT_TRUE(dv::test::eventually([&] { return seenCount() == 1 + kHalf; }, std::chrono::seconds(5)));
    sub.queue->onWake(nullptr);
}

// A batch's events are queued as they are published but wake the readers
// once, at its end; one that reaches a whole queue wakes them before its
// next event would displace one unread.
TEST(AgentEventBroker, ABatchWakesTheReadersOnceAtItsEnd) {
    AgentEventBroker broker(std::chrono::hours(1));
    auto sub = broker.subscribe();
    std::mutex mu;
    int wakes = 0;
    std::vector<int64_t> seen;
    sub.queue->onWake([&] {
        std::lock_guard lock(mu);
        ++wakes;
        while (auto e = sub.queue->tryPop()) seen.push_back(e->agent.ID);
    });
    auto observed = [&] {
        std::lock_guard lock(mu);
        return std::pair{wakes, seen.size()};
    };
    int64_t next = 0;
    auto publish = [&](int n) {
        for (int i = 0; i < n; ++i) {
            AgentEvent e{"upsert", {}, "", nullptr};
            e.agent.ID = ++next;
            broker.publish(e);
        }
    };
    constexpr int kCapacity = AgentEventQueue::kCapacity;
    publish(1);  // the first round is due at once, the next in an hour
    ASSERT_TRUE(dv::test::eventually([&] { return observed() == std::pair{1, std::size_t{1}}; }));
    {
        AgentEventBroker::Batch batch(broker);
        publish(kCapacity - 1);
        EXPECT_EQ(sub.queue->size(), std::size_t(kCapacity - 1));
        EXPECT_EQ(observed().first, 1);
    }
    EXPECT_TRUE(dv::test::eventually([&] { return observed() == std::pair{2, std::size_t{kCapacity}}; }));
    {
        AgentEventBroker::Batch batch(broker);
        publish(kCapacity);
        EXPECT_TRUE(dv::test::eventually([&] { return observed() == std::pair{3, std::size_t{2 * kCapacity}}; }));
    }
    sub.queue->onWake(nullptr);
    std::lock_guard lock(mu);
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], int64_t(i + 1));
}

class AgentLiveness : public RemoteAgentTest {
protected:
    struct HookCall {
        std::string status, previous;
    };
    void recordHook() {
        agents().SetStatusChangeHandler([this](const Agent& a, const std::string& previous) {
            std::lock_guard lock(mu);
            hooks.push_back({a.Status, previous});
        });
    }
    std::vector<HookCall> hookCalls() {
        std::lock_guard lock(mu);
        return hooks;
    }
    std::mutex mu;
    std::vector<HookCall> hooks;
};

TEST_P(AgentLiveness, TimerDelayFollowsTheLastHeartbeat) {
    timeout->store(30'000);
    EXPECT_EQ(agents().livenessDelay(kStart - 10'000), milliseconds(20'000));
    EXPECT_EQ(agents().livenessDelay(kStart - 40'000), milliseconds(0));
    // A heartbeat re-arms for its own time; an older sign of life leaves the
    // newer record in place, an equal one replaces it.
    FakeAgent a = onlineAgent("beat");
    int64_t id = stored("beat").ID;
    EXPECT_EQ(agents().livenessArmedFor(id), kStart);
    clock->store(kStart + 5'000);
    ASSERT_TRUE(a.heartbeat().ok());
    EXPECT_EQ(agents().livenessArmedFor(id), kStart + 5'000);
    agents().scheduleLivenessTimeout(id, kStart + 1'000);
    EXPECT_EQ(agents().livenessArmedFor(id), kStart + 5'000);
    EXPECT_EQ(agents().livenessTimers(), 1u);
}

TEST_P(AgentLiveness, ASilentAgentGoesOffline) {
    recordHook();
    timeout->store(300);
    FakeAgent a = onlineAgent("silent");
    auto sub = agents().broker().subscribe();
    ASSERT_TRUE(eventually([&] { return stored("silent").Status == "OFFLINE"; }));
    EXPECT_TRUE(stored("silent").TokenHash.empty());
    EXPECT_EQ(a.heartbeat().msg, "Agent 令牌无效");
    auto ev = sub.queue->tryPop();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->action, "upsert");
    EXPECT_EQ(ev->previousStatus, "ONLINE");
    EXPECT_EQ(ev->agent.Status, "OFFLINE");
    ASSERT_TRUE(eventually([&] { return !hookCalls().empty(); }));
    EXPECT_EQ(hookCalls().back().previous, "ONLINE");
    EXPECT_EQ(agents().livenessTimers(), 0u);
}

TEST_P(AgentLiveness, ALaterHeartbeatInTheDatabaseBeatsAStaleExpiry) {
    FakeAgent a = onlineAgent("fresh");
    int64_t id = stored("fresh").ID;
    clock->store(kStart + 1'000);
    ASSERT_TRUE(a.heartbeat().ok());
    // A firing armed for the registration's time changes nothing now.
    EXPECT_FALSE(agents().repository().MarkAgentOffline(id, kStart, kStart + 2'000));
    EXPECT_EQ(stored("fresh").Status, "ONLINE");
    EXPECT_TRUE(agents().repository().MarkAgentOffline(id, kStart + 1'000, kStart + 2'000));
}

TEST_P(AgentLiveness, DisabledOrDeletedAgentsKeepNoTimer) {
    onlineAgent("off");
    onlineAgent("gone");
    ASSERT_EQ(agents().livenessTimers(), 2u);
    ASSERT_TRUE(admin("agent/status", {{"id", std::to_string(stored("off").ID)}, {"enabled", false}}).ok());
    ASSERT_TRUE(admin("agent/delete", {{"id", std::to_string(stored("gone").ID)}}).ok());
    EXPECT_EQ(agents().livenessTimers(), 0u);
    // Were an old firing to come, the stored status would still hold.
    EXPECT_FALSE(agents().repository().MarkAgentOffline(stored("off").ID, kStart, kStart + 60'000));
    EXPECT_EQ(stored("off").Status, "DISABLED");
}

TEST_P(AgentLiveness, StartMarksAgentsSilentSinceBeforeTheRestart) {
    recordHook();
    onlineAgent("old");
    FakeAgent busy = onlineAgent("busy");
    ASSERT_TRUE(busy.heartbeat({{"cpuUsage", 1}, {"busy", true}}).ok());
    onlineAgent("recent");
    agents().StopLivenessTracking();
    EXPECT_EQ(agents().livenessTimers(), 0u);
    EXPECT_EQ(stored("old").Status, "ONLINE");  // shutdown writes no status

    // The restart: the old two were last seen 40 s ago.
    db().query<Agent>().whereIn("agent_key", std::vector<std::string>{"old", "busy"}).update(
        {{"last_seen_at", kStart - 40'000}});
    auto sub = agents().broker().subscribe();
    size_t hooksBefore = hookCalls().size();
    agents().StartLivenessTracking();
    // The hook is the last step of an expiry, after the write and the event:
    // waiting on the stored status alone could look at the events too early.
    ASSERT_TRUE(eventually([&] { return hookCalls().size() == hooksBefore + 2; })) << hookCalls().size();
    EXPECT_EQ(stored("old").Status, "OFFLINE");
    EXPECT_EQ(stored("busy").Status, "OFFLINE");
    EXPECT_EQ(stored("recent").Status, "ONLINE");
    EXPECT_EQ(agents().livenessArmedFor(stored("recent").ID), kStart);
    std::vector<std::string> previous, hooked;
    while (auto ev = sub.queue->tryPop()) previous.push_back(ev->previousStatus);
    std::sort(previous.begin(), previous.end());
    EXPECT_EQ(previous, (std::vector<std::string>{"BUSY", "ONLINE"}));
    auto calls = hookCalls();
    for (size_t i = hooksBefore; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].status, "OFFLINE");
        hooked.push_back(calls[i].previous);
    }
    std::sort(hooked.begin(), hooked.end());
    EXPECT_EQ(hooked, previous);
}

// Reads SSE frames off a chunked answer.
class EventReader {
public:
    EventReader(int port, const std::string& target, Headers headers = {}) : conn(port) {
        conn.send(formatRequest("GET", target, "", headers));
        head = conn.readHead();
    }
    // The next "event: name\ndata: ...\n\n" frame (comments included as-is).
    std::optional<std::string> next() {
        while (true) {
            auto end = buffer.find("\n\n");
            if (end != std::string::npos) {
                std::string frame = buffer.substr(0, end);
                buffer.erase(0, end + 2);
                return frame;
            }
            auto chunk = conn.readChunk();
            if (!chunk) return std::nullopt;
            buffer += *chunk;
        }
    }
    Connection conn;
    HttpResponse head;
    std::string buffer;
};

TEST_P(AgentLiveness, TheEventStreamSendsReadyThenAgentEvents) {
    FakeAgent a(port, createAgent("streamed")["configYaml"].get<std::string>());
    EventReader r(port, "/v1/ai-applications/remote-agent/agent/events");
    EXPECT_EQ(r.head.status, 200);
    EXPECT_EQ(r.head.header("Content-Type"), "text/event-stream; charset=utf-8");
    EXPECT_EQ(r.head.header("X-Accel-Buffering"), "no");
    EXPECT_EQ(r.head.header("Cache-Control"), "no-cache");
    EXPECT_EQ(r.next(), "event: ready\ndata: {\"serverTime\":" + std::to_string(kStart) + "}");
    ASSERT_TRUE(eventually([&] { return agents().broker().subscribers() == 1; }));
    ASSERT_TRUE(a.registerAgent().ok());
    auto frame = r.next();
    ASSERT_TRUE(frame);
    ASSERT_TRUE(frame->starts_with("event: agent\ndata: ")) << *frame;
    auto data = json::parse(frame->substr(19));
    EXPECT_EQ(data["action"], "upsert");
    EXPECT_EQ(data["previousStatus"], "OFFLINE");
    EXPECT_EQ(data["agent"]["status"], "ONLINE");
    EXPECT_FALSE(data["agent"].contains("tokenHash"));
    // The client leaving ends the stream and its subscription.
    r.conn.close();
    EXPECT_TRUE(eventually([&] { return agents().broker().subscribers() == 0; }));
}

// A burst goes out in as few writes as the stream can manage; every event
// still arrives once, in order, as a frame of its own.
TEST_P(AgentLiveness, ABurstOfEventsArrivesWholeAndInOrder) {
    EventReader r(port, "/v1/ai-applications/remote-agent/agent/events");
    ASSERT_TRUE(r.next());
    ASSERT_TRUE(eventually([&] { return agents().broker().subscribers() == 1; }));
    for (int i = 0; i < 20; ++i) {
        Agent a;
        a.ID = 100 + i;
        a.Name = "burst-" + std::to_string(i) + "\xff";  // not UTF-8: replaced, not fatal
        agents().broker().publish({"upsert", a, i % 2 ? "ONLINE" : "", nullptr});
    }
    for (int i = 0; i < 20; ++i) {
        auto frame = r.next();
        ASSERT_TRUE(frame && frame->starts_with("event: agent\ndata: ")) << i << ": " << (frame ? *frame : "");
        auto data = json::parse(frame->substr(19));
        EXPECT_EQ(data["agent"]["id"], std::to_string(100 + i));
        EXPECT_EQ(data["agent"]["name"], "burst-" + std::to_string(i) + "\xef\xbf\xbd");
        EXPECT_EQ(data.contains("previousStatus"), i % 2 == 1);
    }
}

TEST_P(AgentLiveness, ShutdownEndsAHundredOpenStreamsAtOnce) {
    std::vector<std::unique_ptr<EventReader>> readers;
    for (int i = 0; i < 100; ++i) {
        readers.push_back(std::make_unique<EventReader>(port, "/v1/ai-applications/remote-agent/agent/events"));
        ASSERT_TRUE(readers.back()->next()) << i;
    }
    auto start = std::chrono::steady_clock::now();
    dv::shutdown::request();
    server.stop();
    auto took = std::chrono::steady_clock::now() - start;
    dv::shutdown::resetForTests();
    // Far inside the 15-second keep-alive tick that a stream not woken by
    // the stop would wait for.
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(agents().broker().subscribers(), 0u);
}

DV_ALL_DATABASES(AgentLiveness);

}  // namespace
}  // namespace dv::test
