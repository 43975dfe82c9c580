// Two requests at once on one agent, each pair held open by the services'
// seam: the first request stops between its check and its write, the second
// runs (or waits for the first's locks), then the first goes on. The outcome
// must be one that an order of the two gives, the rows consistent, and no
// token of an old configuration file working after a reset answered.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/apps/remote-agent/service/agent_tokens.h"
#include "remote_agent_fixture.h"
#include "support/gate.h"
#include "support/lock_waits.h"

namespace dv::test {
namespace {

using json = nlohmann::json;
using namespace remoteagent;

class AgentRaces : public RemoteAgentTest {
public:
    // For the cases' functions, which see the fixture from outside.
    using RemoteAgentTest::admin;
    using RemoteAgentTest::adminRaw;
    using RemoteAgentTest::createAgent;
    using RemoteAgentTest::db;
    using RemoteAgentTest::onlineAgent;
    using RemoteAgentTest::port;
    using RemoteAgentTest::stored;

    void hold(HeldStep& h) {
        auto fn = [&h](std::string_view s) { h.at(s); };
        agents().repository().seam.hold = fn;
        services->conversationService->repository().seam.hold = fn;
    }
    void unhold() {
        agents().repository().seam.hold = nullptr;
        services->conversationService->repository().seam.hold = nullptr;
    }
    std::string idOf(const std::string& key) { return std::to_string(stored(key).ID); }
    std::string conversationFor(const std::string& key) {
        auto e = admin("conversation/create", {{"agentId", idOf(key)}, {"cliType", "CODEX"}});
        EXPECT_TRUE(e.ok()) << e.raw;
        return e.data.value("id", "");
    }
    Envelope send(const std::string& conversation) {
        return admin("conversation/message/send", {{"conversationId", conversation}, {"content", "go"}});
    }
    Envelope rotate(const std::string& key) {
        return adminRaw("agent/rotate-token?id=" + idOf(key), "{}");
    }
    // What no order of requests may leave: an online or busy agent without a
    // token, a disabled one with one, a held turn that is not under way, a
    // live command whose agent does not hold it, rows of an agent that is gone.
    // Rows of earlier pairs are left out (`since`: the ID at the row's start).
    void expectConsistent(int64_t since) {
        for (const auto& a : db().query<Agent>().where("id > ?", since).all()) {
            const bool live = a.Status == kAgentOnline || a.Status == kAgentBusy;
            if (live || a.Status == kAgentDisabled) {
                EXPECT_EQ(a.TokenHash.empty(), !live) << a.AgentKey << " " << a.Status;
            }
            if (a.CurrentMessageID != 0) {
                auto m = db().findById<Message>(a.CurrentMessageID);
                ASSERT_TRUE(m) << a.AgentKey;
                EXPECT_EQ(m->AgentID, a.ID) << a.AgentKey;
                EXPECT_TRUE(m->Status == kMessagePending || m->Status == kMessageStreaming ||
                            m->Status == kMessagePausing || m->Status == kMessageCancelling)
                    << a.AgentKey << " " << m->Status;
            }
        }
        for (const auto& c : db().query<Command>().where("id > ?", since).all()) {
            if (c.Status != kCommandPending && c.Status != kCommandDispatched && c.Status != kCommandAcknowledged)
                continue;
            auto a = db().findById<Agent>(c.AgentID);
            ASSERT_TRUE(a) << "command " << c.ID;
            EXPECT_EQ(a->CurrentMessageID, c.AssistantMessageID) << a->AgentKey;
        }
        for (const auto& c : db().query<Conversation>().where("id > ?", since).all())
            EXPECT_TRUE(db().findById<Agent>(c.AgentID)) << "conversation " << c.ID << " of a deleted agent";
    }
    // In memory as in the rows: a liveness timer for each online or busy
    // agent and for no other, and each agent's last event its row's status
    // (or its delete).
    void expectMemoryAgrees(AgentEventQueue& events, int64_t since, bool eventsFollowRows) {
        std::vector<std::shared_ptr<const AgentEvent>> got;
        events.takeAll(got);
        std::map<int64_t, std::shared_ptr<const AgentEvent>> last;
        for (auto& e : got) last[e->agent.ID] = e;
        for (const auto& a : db().query<Agent>().where("id > ?", since).all()) {
            const bool isLive = a.Status == kAgentOnline || a.Status == kAgentBusy;
            EXPECT_EQ(agents().livenessArmedFor(a.ID).has_value(), isLive) << a.AgentKey;
            auto it = last.find(a.ID);
            if (it == last.end()) continue;
            EXPECT_EQ(it->second->action, "upsert") << a.AgentKey;
            if (eventsFollowRows) {
                EXPECT_EQ(it->second->agent.Status, a.Status) << a.AgentKey;
            }
            last.erase(it);
        }
        for (auto& [id, e] : last) {
            EXPECT_EQ(e->action, "delete") << "agent " << id;
            EXPECT_FALSE(agents().livenessArmedFor(id)) << "agent " << id;
        }
    }
};

TEST_P(AgentRaces, EachPairEndsAsAnOrderOfTheTwo) {
    // A pair's agent is `key`; its first request stops at `step`.
    struct Ctx {
        std::optional<FakeAgent> agent;  // the agent program with its file
        std::string token;               // an agent token the agent held before
        std::string conversation;
        std::string newYaml;             // the file a reset answered
    };
    struct Case {
        const char* name;
        const char* step;
        std::function<void(AgentRaces&, const std::string& key, Ctx&)> setup;
        std::function<Envelope(AgentRaces&, const std::string& key, Ctx&)> first, second;
        // The second waits for the first's row locks: let go once it does.
        bool secondWaits = false;
        // The seam sits inside a transaction, which on SQLite holds the
        // write lock: there the second can only come after.
        bool serverOnly = false;
        std::function<void(AgentRaces&, const std::string& key, Ctx&, const Envelope& first, const Envelope& second)>
            expect;
        // A cancel that lets the agent go publishes no agent event: the last
        // one still shows it busy, in either order.
        bool cancelLeavesBusyEvent = false;
    };
    // Registered, then disconnected: offline with no token, so a reset is allowed.
    auto offline = [](AgentRaces& t, const std::string& key, Ctx& c) {
        c.agent.emplace(t.onlineAgent(key));
        c.token = c.agent->token;
        ASSERT_TRUE(c.agent->disconnect().ok());
    };
    auto online = [](AgentRaces& t, const std::string& key, Ctx& c) {
        c.agent.emplace(t.onlineAgent(key));
        c.token = c.agent->token;
        c.conversation = t.conversationFor(key);
    };
    auto registerAgain = [](AgentRaces&, const std::string&, Ctx& c) { return c.agent->registerAgent(); };
    auto sendTurn = [](AgentRaces& t, const std::string&, Ctx& c) { return t.send(c.conversation); };
    // The agent program with token `token`: heartbeat and command/next.
    auto works = [](AgentRaces& t, const std::string& token) {
        FakeAgent probe(t.port, "registration-token: x\nagent-key: x\ncontroller-url: x\n");
        probe.token = token;
        return std::pair{probe.heartbeat(), probe.poll(1)};
    };
    auto refused = [&](AgentRaces& t, const std::string& token, const char* who) {
        auto [beat, next] = works(t, token);
        EXPECT_EQ(beat.msg, "Agent 令牌无效") << who << " " << beat.raw;
        EXPECT_EQ(next.msg, "Agent 令牌无效") << who << " " << next.raw;
    };
    const Case cases[] = {
        {"reset held, a registration with the old file lands first", "rotate-token", offline,
         [](AgentRaces& t, const std::string& key, Ctx&) { return t.rotate(key); }, registerAgain, false, false,
         [&](AgentRaces& t, const std::string& key, Ctx& c, const Envelope& reset, const Envelope& reg) {
             // Register, then a reset of an online agent: refused.
             ASSERT_TRUE(reg.ok()) << reg.raw;
             EXPECT_EQ(reset.msg, "只有离线或已禁用的 Agent 才能重置注册令牌") << reset.raw;
             auto a = t.stored(key);
             EXPECT_EQ(a.Status, "ONLINE");
             EXPECT_EQ(a.RegistrationTokenHash, hashAgentToken(c.agent->registrationToken));
             EXPECT_EQ(a.TokenHash, hashAgentToken(c.agent->token));
             auto [beat, next] = works(t, c.agent->token);
             EXPECT_TRUE(beat.ok()) << beat.raw;
             EXPECT_TRUE(next.ok()) << next.raw;
         }},
        {"registration with the old file held, a reset lands first", "register", offline,
         registerAgain, [](AgentRaces& t, const std::string& key, Ctx& c) {
             auto e = t.rotate(key);
             if (e.ok()) c.newYaml = e.data["configYaml"].get<std::string>();
             return e;
         },
         false, false,
         [&](AgentRaces& t, const std::string& key, Ctx& c, const Envelope& reg, const Envelope& reset) {
             // A reset, then a registration with the old file: refused.
             ASSERT_TRUE(reset.ok()) << reset.raw;
             EXPECT_EQ(reg.msg, "注册令牌与 Agent \"" + key + "\" 不匹配，请重置令牌并替换配置文件") << reg.raw;
             auto a = t.stored(key);
             EXPECT_EQ(a.Status, "OFFLINE");
             EXPECT_TRUE(a.TokenHash.empty());
             refused(t, c.token, "token before the reset");
             FakeAgent renewed(t.port, c.newYaml);
             EXPECT_TRUE(renewed.registerAgent().ok());
         }},
        {"a heartbeat of a kept token held, a reset lands first", "heartbeat",
         [](AgentRaces& t, const std::string& key, Ctx& c) {
             // Enabled while online: offline, and still holding its token.
             c.agent.emplace(t.onlineAgent(key));
             c.token = c.agent->token;
             ASSERT_TRUE(t.admin("agent/status", {{"id", t.idOf(key)}, {"enabled", true}}).ok());
         },
         [](AgentRaces&, const std::string&, Ctx& c) { return c.agent->heartbeat(); },
         [](AgentRaces& t, const std::string& key, Ctx&) { return t.rotate(key); }, false, true,
         [&](AgentRaces& t, const std::string& key, Ctx& c, const Envelope& beat, const Envelope& reset) {
             ASSERT_TRUE(reset.ok()) << reset.raw;
             EXPECT_EQ(beat.msg, "Agent 令牌无效") << beat.raw;
             auto a = t.stored(key);
             EXPECT_EQ(a.Status, "OFFLINE");
             EXPECT_TRUE(a.TokenHash.empty());
             refused(t, c.token, "token kept through the enable");
         }},
        {"command/next of a kept token held, a reset lands first", "next-command",
         [](AgentRaces& t, const std::string& key, Ctx& c) {
             c.agent.emplace(t.onlineAgent(key));
             c.token = c.agent->token;
             ASSERT_TRUE(t.admin("agent/status", {{"id", t.idOf(key)}, {"enabled", true}}).ok());
         },
         [](AgentRaces&, const std::string&, Ctx& c) { return c.agent->poll(1); },
         [](AgentRaces& t, const std::string& key, Ctx&) { return t.rotate(key); }, false, false,
         [&](AgentRaces& t, const std::string&, Ctx& c, const Envelope& next, const Envelope& reset) {
             // The poll parked after the reset: it ends with its token's refusal, not an empty wait.
             ASSERT_TRUE(reset.ok()) << reset.raw;
             EXPECT_EQ(next.msg, "Agent 令牌无效") << next.raw;
             refused(t, c.token, "token kept through the enable");
         }},
        {"a heartbeat held, a disconnect lands first", "heartbeat", online,
         [](AgentRaces&, const std::string&, Ctx& c) { return c.agent->heartbeat(); },
         [](AgentRaces&, const std::string&, Ctx& c) { return c.agent->disconnect(); }, false, true,
         [&](AgentRaces& t, const std::string& key, Ctx& c, const Envelope& beat, const Envelope& bye) {
             ASSERT_TRUE(bye.ok()) << bye.raw;
             EXPECT_EQ(beat.msg, "Agent 令牌无效") << beat.raw;
             EXPECT_EQ(t.stored(key).Status, "OFFLINE");
             refused(t, c.token, "token of the disconnect");
         }},
        {"disconnect of the old token held, a registration lands first", "disconnect", online,
         [](AgentRaces&, const std::string&, Ctx& c) { return c.agent->disconnect(); }, registerAgain, false, false,
         [&](AgentRaces& t, const std::string& key, Ctx& c, const Envelope& bye, const Envelope& reg) {
             // The registration replaced the token the disconnect came with.
             ASSERT_TRUE(reg.ok()) << reg.raw;
             EXPECT_EQ(bye.msg, "Agent 令牌无效") << bye.raw;
             EXPECT_EQ(t.stored(key).Status, "ONLINE");
             EXPECT_TRUE(works(t, c.agent->token).first.ok());
             refused(t, c.token, "token before the registration");
         }},
        {"registration held, a send takes the agent first", "register", online, registerAgain, sendTurn, false,
         false,
         [](AgentRaces& t, const std::string& key, Ctx&, const Envelope& reg, const Envelope& sent) {
             // A send, then a registration reporting no turn: the turn is queued again, the agent busy.
             ASSERT_TRUE(sent.ok()) << sent.raw;
             ASSERT_TRUE(reg.ok()) << reg.raw;
             EXPECT_EQ(reg.data.value("status", ""), "BUSY");
             auto a = t.stored(key);
             EXPECT_EQ(a.Status, "BUSY");
             EXPECT_EQ(std::to_string(a.CurrentMessageID), sent.data["assistantMessage"]["id"].get<std::string>());
         }},
        {"key change held, the first registration lands first", "update",
         [](AgentRaces& t, const std::string& key, Ctx& c) {
             c.agent.emplace(t.port, t.createAgent(key)["configYaml"].get<std::string>());
         },
         [](AgentRaces& t, const std::string& key, Ctx&) {
             return t.admin("agent/update", {{"id", t.idOf(key)}, {"agentKey", key + "-2"}, {"name", "n"}});
         },
         registerAgain, false, false,
         [](AgentRaces& t, const std::string& key, Ctx&, const Envelope& update, const Envelope& reg) {
             ASSERT_TRUE(reg.ok()) << reg.raw;
             EXPECT_EQ(update.msg, "注册后不能修改 Agent Key") << update.raw;
             auto a = t.db().getById<Agent>(std::stoll(reg.data.value("agentId", "0")));
             EXPECT_EQ(a.AgentKey, key);
             EXPECT_EQ(a.Status, "ONLINE");
         }},
        {"first registration held, a key change lands first", "register",
         [](AgentRaces& t, const std::string& key, Ctx& c) {
             c.agent.emplace(t.port, t.createAgent(key)["configYaml"].get<std::string>());
         },
         registerAgain,
         [](AgentRaces& t, const std::string& key, Ctx&) {
             return t.admin("agent/update", {{"id", t.idOf(key)}, {"agentKey", key + "-2"}, {"name", "n"}});
         },
         false, false,
         [](AgentRaces& t, const std::string& key, Ctx&, const Envelope& reg, const Envelope& update) {
             ASSERT_TRUE(update.ok()) << update.raw;
             EXPECT_EQ(reg.msg, "注册令牌属于 Agent \"" + key + "-2\"") << reg.raw;
             auto a = t.stored(key + "-2");
             EXPECT_EQ(a.Status, "OFFLINE");
             EXPECT_TRUE(a.Hostname.empty());
         }},
        {"conversation create held, the agent's delete lands first", "conversation-create",
         [](AgentRaces& t, const std::string& key, Ctx&) { t.createAgent(key); },
         [](AgentRaces& t, const std::string& key, Ctx&) {
             return t.admin("conversation/create", {{"agentId", t.idOf(key)}, {"cliType", "CODEX"}});
         },
         [](AgentRaces& t, const std::string& key, Ctx&) { return t.admin("agent/delete", {{"id", t.idOf(key)}}); },
         false, false,
         [](AgentRaces&, const std::string&, Ctx&, const Envelope& create, const Envelope& del) {
             ASSERT_TRUE(del.ok()) << del.raw;
             EXPECT_EQ(create.msg, "record not found") << create.raw;
         }},
        {"conversation delete held, a resume takes the agent first", "conversation-delete",
         [](AgentRaces& t, const std::string& key, Ctx& c) {
             c.agent.emplace(t.onlineAgent(key));
             c.conversation = t.conversationFor(key);
             auto sent = t.send(c.conversation);
             c.token = sent.data["assistantMessage"]["id"];  // the paused turn's message
             ASSERT_TRUE(t.admin("conversation/task/pause", {{"messageId", c.token}}).ok());
         },
         [](AgentRaces& t, const std::string&, Ctx& c) {
             return t.admin("conversation/delete", {{"id", c.conversation}});
         },
         [](AgentRaces& t, const std::string&, Ctx& c) {
             return t.admin("conversation/task/resume", {{"messageId", c.token}});
         },
         false, true,
         [](AgentRaces& t, const std::string& key, Ctx& c, const Envelope& del, const Envelope& resumed) {
             ASSERT_TRUE(resumed.ok()) << resumed.raw;
             EXPECT_EQ(del.msg, "Agent 正在响应时不能删除会话") << del.raw;
             EXPECT_TRUE(t.db().findById<Conversation>(std::stoll(c.conversation)));
             EXPECT_EQ(t.stored(key).Status, "BUSY");
         }},
        {"recovery of a dispatched turn held, a cancel comes in", "recover",
         [](AgentRaces& t, const std::string& key, Ctx& c) {
             c.agent.emplace(t.onlineAgent(key));
             c.conversation = t.conversationFor(key);
             auto sent = t.send(c.conversation);
             c.token = sent.data["assistantMessage"]["id"];  // the turn's message
             ASSERT_TRUE(c.agent->poll(1).data.is_object());
         },
         registerAgain,
         [](AgentRaces& t, const std::string&, Ctx& c) {
             return t.admin("conversation/task/cancel", {{"messageId", c.token}});
         },
         true, true,
         [](AgentRaces& t, const std::string& key, Ctx& c, const Envelope& reg, const Envelope& cancel) {
             // The turn queued again, then cancelled before any poll took it.
             ASSERT_TRUE(reg.ok()) << reg.raw;
             ASSERT_TRUE(cancel.ok()) << cancel.raw;
             EXPECT_EQ(t.db().getById<Message>(std::stoll(c.token)).Status, "CANCELLED");
             auto a = t.stored(key);
             EXPECT_EQ(a.Status, "ONLINE");
             EXPECT_EQ(a.CurrentMessageID, 0);
         },
         true},
        // These two held before: a conditional write.
        {"disable held, a send takes the agent first", "set-status", online,
         [](AgentRaces& t, const std::string& key, Ctx&) {
             return t.admin("agent/status", {{"id", t.idOf(key)}, {"enabled", false}});
         },
         sendTurn, false, false,
         [](AgentRaces& t, const std::string& key, Ctx&, const Envelope& disable, const Envelope& sent) {
             ASSERT_TRUE(sent.ok()) << sent.raw;
             EXPECT_EQ(disable.msg, "Agent 正在响应时不能禁用") << disable.raw;
             EXPECT_EQ(t.stored(key).Status, "BUSY");
         }},
        {"delete held, a send takes the agent first", "delete", online,
         [](AgentRaces& t, const std::string& key, Ctx&) { return t.admin("agent/delete", {{"id", t.idOf(key)}}); },
         sendTurn, false, false,
         [](AgentRaces& t, const std::string& key, Ctx&, const Envelope& del, const Envelope& sent) {
             ASSERT_TRUE(sent.ok()) << sent.raw;
             EXPECT_EQ(del.msg, "Agent 正在响应时不能删除") << del.raw;
             EXPECT_EQ(t.stored(key).Status, "BUSY");
         }},
        // Both in their transactions: the delete waits behind the send's
        // conversation lock instead of taking the agent's row first.
        {"send holding its conversation, the agent's delete waits", "send-locked", online, sendTurn,
         [](AgentRaces& t, const std::string& key, Ctx&) { return t.admin("agent/delete", {{"id", t.idOf(key)}}); },
         true, false,
         [](AgentRaces& t, const std::string& key, Ctx&, const Envelope& sent, const Envelope& del) {
             ASSERT_TRUE(sent.ok()) << sent.raw;
             EXPECT_EQ(del.msg, "Agent 正在响应时不能删除") << del.raw;
             EXPECT_EQ(t.stored(key).Status, "BUSY");
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.serverOnly && kind() == DbKind::SQLite) continue;
        const std::string key = "race-" + std::to_string(++n);
        auto events = agents().broker().subscribe();
        const int64_t since = db::GetId();
        Ctx ctx;
        const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
        const int before = result->total_part_count();
        c.setup(*this, key, ctx);
        bool setupFailed = false;
        for (int i = before; i < result->total_part_count(); ++i) setupFailed |= result->GetTestPartResult(i).fatally_failed();
        if (setupFailed) continue;
        HeldStep h;
        h.step = c.step;
        hold(h);
        Envelope first, second;
        std::thread firstThread([&] { first = c.first(*this, key, ctx); });
        h.reached.wait();
        if (c.secondWaits) {
            std::thread secondThread([&] { second = c.second(*this, key, ctx); });
            // SQLite's second waits for the write lock the first holds: it
            // can only come after, whenever it starts.
            if (kind() != DbKind::SQLite) {
                EXPECT_TRUE(eventually([&] { return someoneWaitsForALock(db(), kind()); }));
            }
            h.release.release();
            secondThread.join();
        } else {
            second = c.second(*this, key, ctx);
            h.release.release();
        }
        firstThread.join();
        unhold();
        try {
            c.expect(*this, key, ctx, first, second);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        expectConsistent(since);
        expectMemoryAgrees(*events.queue, since, !c.cancelLeavesBusyEvent);
        events.cancel();
    }
}

DV_ALL_DATABASES(AgentRaces);

}  // namespace
}  // namespace dv::test
