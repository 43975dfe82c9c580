// Agent registration, heartbeats, tokens and administration over the real
// routes, on SQLite, PostgreSQL and MariaDB.
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "app/apps/remote-agent/service/agent_config.h"
#include "app/apps/remote-agent/service/agent_tokens.h"
#include "remote_agent_fixture.h"
#include "support/golden.h"
#include "test_util.h"

namespace dv::test {
namespace {

using json = nlohmann::json;
using namespace remoteagent;

// Adds nothing to the shared fixture. A type of its own gives these cases their own suite name,
// which the parameter line at the end needs.
class AgentRegistry : public RemoteAgentTest {};

// Sends registrations that must be refused and then looks at the rows. Alpha and beta have never
// registered, so a hostname or token digest found on them at the end can only come from a refused
// request. Gamma is disabled up front for the cases about disabled agents.
TEST_P(AgentRegistry, RegistrationRefusalsWriteNothing) {
    FakeAgent alpha(port, createAgent("alpha")["configYaml"].get<std::string>());
    FakeAgent beta(port, createAgent("beta")["configYaml"].get<std::string>());
    FakeAgent gamma(port, createAgent("gamma")["configYaml"].get<std::string>());
    ASSERT_TRUE(admin("agent/status", {{"id", std::to_string(stored("gamma").ID)}, {"enabled", false}}).ok());

    struct Case {
        const char* name;
        std::string token;
        json body;
        std::string msg;
    };
    json base = {{"agentKey", "alpha"}, {"hostname", "h"}};
    // Copies the valid body and replaces single fields, so each case differs from a good
    // registration in just what its name says.
    auto with = [&](json patch) {
        json b = base;
        for (auto& [k, v] : patch.items()) b[k] = v;
        return b;
    };
    // The message also shows which check wins when several could fail. An unknown token with
    // gamma's key answers that gamma is disabled, not that the token does not match. Alpha's token
    // sent with beta's key answers with alpha, the owner of the token. The lengths 101 and 256 are
    // one past the limits of 100 and 255.
    const Case cases[] = {
        {"blank key", alpha.registrationToken, with({{"agentKey", "  "}}), "Agent Key 不能为空且不能超过 100 个字符"},
        {"long key", alpha.registrationToken, with({{"agentKey", std::string(101, 'k')}}),
         "Agent Key 不能为空且不能超过 100 个字符"},
        {"key pattern", alpha.registrationToken, with({{"agentKey", "al pha"}}), "Agent Key 只能包含字母、数字、连字符和下划线"},
        {"blank host", alpha.registrationToken, with({{"hostname", " "}}), "主机名不能为空且不能超过 255 个字符"},
        {"long host", alpha.registrationToken, with({{"hostname", std::string(256, 'h')}}),
         "主机名不能为空且不能超过 255 个字符"},
        {"negative memory", alpha.registrationToken, with({{"memoryTotal", -1}}), "总内存不能为负数"},
        {"blank token", " ", base, "注册令牌不能为空"},
        {"unknown token and key", "rgt_unknown", with({{"agentKey", "nobody"}}), "控制端尚未添加远程 Agent \"nobody\""},
        {"unknown token, known key", "rgt_unknown", with({{"agentKey", "beta"}}),
         "注册令牌与 Agent \"beta\" 不匹配，请重置令牌并替换配置文件"},
        {"unknown token, disabled key", "rgt_unknown", with({{"agentKey", "gamma"}}), "远程 Agent \"gamma\" 已禁用"},
        {"token of another agent", alpha.registrationToken, with({{"agentKey", "beta"}}), "注册令牌属于 Agent \"alpha\""},
        {"disabled agent's token", gamma.registrationToken, with({{"agentKey", "gamma"}}), "远程 Agent \"gamma\" 已禁用"},
        // IDs travel as decimal texts; a bare number is a parse failure.
        {"bare-number ID", alpha.registrationToken, with({{"currentMessageId", 5}}),
         "Remote Agent registration参数解析失败"},
    };
    // Posted by hand instead of through FakeAgent, so that header and body can hold values a
    // proper agent program would not send.
    for (const auto& c : cases) {
        auto e = parseEnvelope(postJson(port, "/v1/remote-agent/register", c.body.dump(),
                                        {{"X-Agent-Registration-Token", c.token}}));
        // Each of these refusals carries the same code, so only the message tells one from
        // another.
        EXPECT_EQ(e.code, "0") << c.name;
        EXPECT_EQ(e.msg, c.msg) << c.name;
        EXPECT_TRUE(e.data.is_null()) << c.name;
    }
    // A body that is not JSON gets the same answer as a field of the wrong type.
    auto notJson = parseEnvelope(postJson(port, "/v1/remote-agent/register", "{not json",
                                          {{"X-Agent-Registration-Token", alpha.registrationToken}}));
    EXPECT_EQ(notJson.msg, "Remote Agent registration参数解析失败");
    // Gamma is left out because its row is DISABLED, not OFFLINE.
    for (const char* key : {"alpha", "beta"}) {
        auto a = stored(key);
        EXPECT_EQ(a.Status, "OFFLINE") << key;
        EXPECT_TRUE(a.Hostname.empty()) << key;
        EXPECT_TRUE(a.TokenHash.empty()) << key;
    }
}

// Follows one agent from its first registration to its disconnect. The order matters: the
// heartbeat count and the stored versions below depend on the calls made before them.
TEST_P(AgentRegistry, RegisterHeartbeatAndDisconnect) {
    FakeAgent a(port, createAgent("worker")["configYaml"].get<std::string>());
    auto first = a.registerAgent();
    ASSERT_TRUE(first.ok()) << first.raw;
    EXPECT_EQ(first.data["status"], "ONLINE");
    EXPECT_EQ(first.data["heartbeatIntervalSeconds"], 10);
    EXPECT_EQ(first.data["agentId"], std::to_string(stored("worker").ID));
    std::string firstToken = a.token;
    EXPECT_EQ(firstToken.size(), 46u);
    EXPECT_EQ(a.registrationToken.size(), 47u);
    // The row keeps a digest, so the token from the answer has to be hashed before the two can be
    // compared.
    EXPECT_EQ(stored("worker").TokenHash, hashAgentToken(firstToken));

    // The same file registers again; the earlier token stops working.
    ASSERT_TRUE(a.registerAgent().ok());
    EXPECT_NE(a.token, firstToken);
    // A copy is a second client with its own token field, so the old token can be tried while `a`
    // keeps the new one.
    FakeAgent stale = a;
    stale.token = firstToken;
    EXPECT_EQ(stale.heartbeat().msg, "Agent 令牌无效");

    // The edges of what is accepted: a CPU usage of 100 and a memory use of 0 pass, while 100.5
    // and -1 are refused below.
    auto hb = a.heartbeat({{"cpuUsage", 100}, {"memoryUsed", 0}, {"codexVersion", " "}, {"busy", false}});
    ASSERT_TRUE(hb.ok()) << hb.raw;
    EXPECT_EQ(hb.data["status"], "ONLINE");
    EXPECT_EQ(hb.data["serverTime"], kStart);
    EXPECT_EQ(stored("worker").CodexVersion, "1.0");  // a blank version keeps the stored one
    EXPECT_EQ(a.heartbeat({{"cpuUsage", 100.5}, {"memoryUsed", 0}}).msg, "资源使用数据无效");
    EXPECT_EQ(a.heartbeat({{"cpuUsage", 1}, {"memoryUsed", -1}}).msg, "资源使用数据无效");
    EXPECT_EQ(a.heartbeat({{"cpuUsage", "x"}}).msg, "Remote Agent heartbeat参数解析失败");
    // The agent's own busy flag is enough to make the row BUSY; no turn is held here.
    auto busy = a.heartbeat({{"cpuUsage", 42.25}, {"memoryUsed", 4096}, {"codexVersion", "1.1"}, {"busy", true}});
    EXPECT_EQ(busy.data["status"], "BUSY");
    auto row = stored("worker");
    EXPECT_EQ(row.Status, "BUSY");
    EXPECT_DOUBLE_EQ(row.CPUUsage, 42.25);
    EXPECT_EQ(row.CodexVersion, "1.1");
    // Two heartbeats were accepted so far, the idle one and the busy one. The one with the stale
    // token and the three with bad values left no row behind.
    EXPECT_EQ(db().query<Heartbeat>().count(), 2);

    // bearerToken: the scheme word in any case and blanks between; anything
    // else is an empty token, refused by the service as blank.
    struct Case {
        std::string header;
        std::string msg;
    };
    // An empty message stands for success. A header that cannot be split into scheme and token
    // answers "blank token", a well-formed one with an unknown token answers "invalid token".
    const Case cases[] = {
        {"bearer   " + a.token + "  ", ""},
        {"Bearer", "Agent 令牌不能为空"},
        {"Basic " + a.token, "Agent 令牌不能为空"},
        {"Bearer " + a.token + " extra", "Agent 令牌不能为空"},
        {"Bearer nonsense", "Agent 令牌无效"},
    };
    for (const auto& c : cases) {
        // The body has no memoryUsed, and the first case still succeeds, so that field may be left
        // out.
        auto e = parseEnvelope(postJson(port, "/v1/remote-agent/heartbeat", json{{"cpuUsage", 1}}.dump(),
                                        {{"Authorization", c.header}}));
        EXPECT_EQ(e.msg, c.msg.empty() ? "操作成功" : c.msg) << c.header;
    }

    auto bye = a.disconnect();
    EXPECT_TRUE(bye.ok()) << bye.raw;
    EXPECT_EQ(bye.data, true);
    EXPECT_EQ(stored("worker").Status, "OFFLINE");
    // The disconnect took the token away as well as setting the status, so the agent has to
    // register again before it can send heartbeats.
    EXPECT_EQ(a.heartbeat().msg, "Agent 令牌无效");
    // This is the only agent of the case, so the count over all agents must be back at zero.
    EXPECT_EQ(agents().livenessTimers(), 0u);
}

// The pairs fit a third of the timeout, kept between 10 and 30 seconds: 45 gives 15, 100 would
// give 33 and is cut to 30, 5 would give 1 and is raised to 10.
TEST_P(AgentRegistry, HeartbeatIntervalFollowsTheTimeout) {
    struct Case {
        int64_t timeoutSeconds, interval;
    };
    for (auto c : {Case{30, 10}, Case{45, 15}, Case{100, 30}, Case{5, 10}}) {
        // The timeout is stored in milliseconds and the interval answered in seconds. The new
        // value counts from the next call, with no restart of the service.
        timeout->store(c.timeoutSeconds * 1000);
        EXPECT_EQ(agents().heartbeatIntervalSeconds(), c.interval) << c.timeoutSeconds;
    }
}

// An agent that registers without naming its turn has lost it, for example after a restart. Each
// row puts message and command into one pair of states, registers again and checks how the turn is
// settled: queued again, or closed with the agent set free.
TEST_P(AgentRegistry, RegistrationRecoversTheHeldTurn) {
    struct Case {
        const char* messageStatus;
        const char* commandStatus;
        const char* agentStatus;  // answered and stored
        const char* messageAfter;
        const char* commandAfter;
        bool held;
    };
    // The command's status can decide against the message's: a STREAMING message whose command is
    // CANCELLED ends CANCELLED and is not queued again. A cancel under way closes the message but
    // leaves its command ACKNOWLEDGED, so the two statuses need not match afterwards.
    const Case cases[] = {
        // Back to the queue: output and chunks reset, the attempt kept.
        {"STREAMING", "DISPATCHED", "BUSY", "PENDING", "PENDING", true},
        {"STREAMING", "ACKNOWLEDGED", "BUSY", "PENDING", "PENDING", true},
        {"COMPLETED", "COMPLETED", "ONLINE", "COMPLETED", "COMPLETED", false},
        {"PAUSING", "PAUSE_REQUESTED", "ONLINE", "PAUSED", "PAUSED", false},
        {"CANCELLING", "ACKNOWLEDGED", "ONLINE", "CANCELLED", "ACKNOWLEDGED", false},
        {"STREAMING", "CANCELLED", "ONLINE", "CANCELLED", "CANCELLED", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A new agent for each row, so that no row starts from what the one before left.
        std::string key = "rec" + std::to_string(n++);
        FakeAgent a = onlineAgent(key);
        auto turn = holdTurn(stored(key), c.messageStatus, c.commandStatus);
        auto e = a.registerAgent();
        ASSERT_TRUE(e.ok()) << key << " " << e.raw;
        EXPECT_EQ(e.data["status"], c.agentStatus) << c.messageStatus << "/" << c.commandStatus;
        auto agent = stored(key);
        EXPECT_EQ(agent.Status, c.agentStatus) << key;
        // A turn that is not queued again must also be let go. If the ID stayed on the row, the
        // agent could take no other turn and could not be disabled or deleted.
        EXPECT_EQ(agent.CurrentMessageID, c.held ? turn.assistant : 0) << key;
        auto msg = db().getById<Message>(turn.assistant);
        auto cmd = db().getById<Command>(turn.command);
        EXPECT_EQ(msg.Status, c.messageAfter) << key;
        EXPECT_EQ(cmd.Status, c.commandAfter) << key;
        // Queuing again does not count the attempt up.
        EXPECT_EQ(cmd.Attempt, 1) << key;
        // The turn will be answered from the beginning, so the partial text, its chunks and the
        // dispatch time must be gone. Otherwise old output would stand in front of the new.
        if (c.held) {
            EXPECT_TRUE(msg.Content.empty()) << key;
            EXPECT_EQ(cmd.DispatchedAt, 0) << key;
            EXPECT_EQ(db().query<MessageChunk>().whereEq("message_id", turn.assistant).count(), 0) << key;
        }
        if (std::string(c.messageAfter) == "CANCELLED") EXPECT_EQ(msg.ErrorMessage, "任务已取消") << key;
    }
}

// What a registration does with the message ID the agent reports. First an agent that holds a
// turn, where the ID must be that turn's, then a free agent, where the ID counts only if it names
// a turn of its own that is still under way.
TEST_P(AgentRegistry, ReportedCurrentMessage) {
    FakeAgent a = onlineAgent("holder");
    auto turn = holdTurn(stored("holder"), "STREAMING", "ACKNOWLEDGED");
    // Reporting the held turn: no recovery.
    auto same = a.registerAgent({{"currentMessageId", std::to_string(turn.assistant)}});
    EXPECT_EQ(same.data["status"], "BUSY") << same.raw;
    // The partial text is still there, which shows that the turn went on and was not queued again.
    EXPECT_EQ(db().getById<Message>(turn.assistant).Content, "partial output");
    // One past the held ID, so it differs from it for certain. The registration is refused
    // outright and the turn is not dropped.
    auto other = a.registerAgent({{"currentMessageId", std::to_string(turn.assistant + 1)}});
    EXPECT_EQ(other.msg, "Agent 报告的当前消息不一致");

    // A free agent reporting a stale or foreign ID registers as if it had
    // reported none; its own turn still under way it takes up.
    FakeAgent free = onlineAgent("free");
    auto foreign = free.registerAgent({{"currentMessageId", std::to_string(turn.assistant)}});
    EXPECT_EQ(foreign.data["status"], "ONLINE") << foreign.raw;
    EXPECT_EQ(stored("free").CurrentMessageID, 0);
    auto missing = free.registerAgent({{"currentMessageId", "123456789"}});
    EXPECT_EQ(missing.data["status"], "ONLINE") << missing.raw;
    auto own = holdTurn(stored("free"), "STREAMING", "ACKNOWLEDGED");
    // Frees the agent by a direct write while its message still streams: the row no longer knows
    // the turn, but the agent program does. Status goes back to ONLINE too, so that the BUSY
    // answered below must come from the registration.
    db().query<Agent>().whereEq("agent_key", "free").update({{"current_message_id", 0}, {"status", "ONLINE"}});
    auto adopted = free.registerAgent({{"currentMessageId", std::to_string(own.assistant)}});
    EXPECT_EQ(adopted.data["status"], "BUSY") << adopted.raw;
    EXPECT_EQ(stored("free").CurrentMessageID, own.assistant);
    // The same ID again, now for a finished message. The row still says BUSY from the registration
    // before, and the new one sets it to ONLINE without taking the turn up.
    db().query<Message>().whereEq("id", own.assistant).update({{"status", "COMPLETED"}});
    db().query<Agent>().whereEq("agent_key", "free").update({{"current_message_id", 0}});
    auto finished = free.registerAgent({{"currentMessageId", std::to_string(own.assistant)}});
    EXPECT_EQ(finished.data["status"], "ONLINE") << finished.raw;
}

// Descriptive texts that are too long are shortened, while a key or hostname that is too long is
// refused.
TEST_P(AgentRegistry, ReportedTextsAreCutToTheirColumns) {
    FakeAgent a(port, createAgent("wide")["configYaml"].get<std::string>());
    std::string han = "汉";  // three bytes
    std::string os;
    for (int i = 0; i < 40; ++i) os += han;  // 120 bytes, over 100
    auto e = a.registerAgent({{"operatingSystem", os}, {"architecture", std::string(80, 'x')},
                              {"cpuInfo", std::string(600, 'c')}, {"agentVersion", std::string(101, 'v')}});
    ASSERT_TRUE(e.ok()) << e.raw;
    auto row = stored("wide");
    // The cut falls at 100 bytes but never inside a character: 33 characters of three bytes make
    // 99, and a 34th would make 102.
    EXPECT_EQ(row.OperatingSystem.size(), 99u);  // 33 whole characters
    EXPECT_EQ(row.Architecture.size(), 50u);
    EXPECT_EQ(row.CPUInfo.size(), 500u);
    EXPECT_EQ(row.AgentVersion.size(), 100u);
}

// Creates an agent from a key and a name alone and checks the defaults in three places: the
// answer, the configuration file and the stored row.
TEST_P(AgentRegistry, CreateWithDefaultsAndTheConfigurationFile) {
    auto cred = createAgent("defaults", {{"name", " Build box "}});
    auto agent = cred["agent"];
    EXPECT_EQ(agent["workspaceRoot"], ".");
    EXPECT_EQ(agent["codexCommand"], "codex");
    EXPECT_EQ(agent["claudeCommand"], "claude");
    EXPECT_EQ(agent["codexArgs"], json({"exec", "--json", "--skip-git-repo-check", "-"}));
    EXPECT_EQ(agent["claudeArgs"], json({"-p"}));
    EXPECT_EQ(agent["pollWaitSeconds"], 25);
    EXPECT_EQ(agent["requestTimeoutSeconds"], 40);
    EXPECT_EQ(agent["logFile"], "./logs/remote-agent.log");
    EXPECT_EQ(agent["status"], "OFFLINE");
    EXPECT_EQ(agent["name"], "Build box");
    // Neither digest, and no current message while it is 0.
    for (const char* hidden : {"registrationTokenHash", "tokenHash", "currentMessageId"})
        EXPECT_FALSE(agent.contains(hidden)) << hidden;
    // Searches the whole answer, so a digest under some other field name would be found too.
    EXPECT_EQ(cred.dump().find("sha256:"), std::string::npos);

    YAML::Node file = YAML::Load(cred["configYaml"].get<std::string>());
    // The exact number of keys, so that one added or dropped shows up even if no line below reads
    // it.
    EXPECT_EQ(file.size(), 12u);
    // The scheme and host the request came in under (the test client sends no port).
    EXPECT_TRUE(file["controller-url"].as<std::string>().starts_with("http://127.0.0.1"));
    // The answer and the file must carry the same token, and the row its digest, or the agent
    // could not register with the file it was given.
    EXPECT_EQ(file["registration-token"].as<std::string>(), cred["registrationToken"]);
    EXPECT_EQ(file["codex-args"].as<std::vector<std::string>>(),
              (std::vector<std::string>{"exec", "--json", "--skip-git-repo-check", "-"}));
    EXPECT_EQ(file["poll-wait-seconds"].as<int>(), 25);
    EXPECT_EQ(file["request-timeout-seconds"].as<int>(), 40);
    EXPECT_EQ(file["log-file"].as<std::string>(), "./logs/remote-agent.log");
    EXPECT_EQ(stored("defaults").RegistrationTokenHash, hashAgentToken(cred["registrationToken"].get<std::string>()));

    EXPECT_EQ(admin("agent/create", {{"agentKey", "defaults"}, {"name", "again"}}).msg, "Agent Key 已存在");
    EXPECT_EQ(adminRaw("agent/create", "[1,2").msg, "Remote Agent create参数解析失败");
}

// Values out of range are replaced, not refused. A poll wait of 0, below 0 or above 25 becomes 25.
// A timeout must be longer than the poll wait, or it becomes the wait plus 15: 10 and 10 give 25,
// while 10 and 11 stay.
TEST_P(AgentRegistry, NormalisingAConfiguration) {
    struct Case {
        int64_t poll, timeout, wantPoll, wantTimeout;
    };
    for (auto c : {Case{0, 0, 25, 40}, Case{26, 0, 25, 40}, Case{-1, 50, 25, 50}, Case{10, 10, 10, 25},
                   Case{10, 11, 10, 11}}) {
        AgentSaveRequest r;
        r.agentKey = "k";
        r.name = "n";
        r.pollWaitSeconds = c.poll;
        r.requestTimeoutSeconds = c.timeout;
        auto a = normalizeAgent(r);
        EXPECT_EQ(a.PollWaitSeconds, c.wantPoll) << c.poll << "/" << c.timeout;
        EXPECT_EQ(a.RequestTimeoutSeconds, c.wantTimeout) << c.poll << "/" << c.timeout;
    }
    AgentSaveRequest r;
    r.agentKey = "k";
    r.name = "n";
    // Blank arguments are dropped. Nothing is left here, so the list falls back to the four
    // default arguments.
    r.codexArgs = {" ", "\t"};
    // With something left after trimming, the list is kept as given and no default is mixed in.
    r.claudeArgs = {"  --print ", "", "x"};
    auto a = normalizeAgent(r);
    EXPECT_EQ(a.CodexArgs.size(), 4u);
    EXPECT_EQ(a.ClaudeArgs, (std::vector<std::string>{"--print", "x"}));
    std::string name;
    for (int i = 0; i < 34; ++i) name += "名";  // 34 characters, 102 bytes
    // The length is measured in bytes, so this name is refused although it has far fewer than 100
    // characters.
    EXPECT_EQ(admin("agent/create", {{"agentKey", "k1"}, {"name", name}}).msg, "名称不能为空且不能超过 100 个字符");

    // The controller URL: trimmed of blanks and trailing slashes; http(s) with a host only.
    Agent agent = normalizeAgent(r);
    // The scheme is recognised in any case and written to the file as it was typed.
    auto cred = credentialResult("rgt_x", "  HTTPS://dorvex.example.com/base//  ", agent);
    EXPECT_EQ(YAML::Load(cred.configYaml)["controller-url"].as<std::string>(), "HTTPS://dorvex.example.com/base");
    for (const char* bad : {"ftp://dorvex.example.com", "http://", "dorvex.example.com", ""}) {
        try {
            credentialResult("rgt_x", bad, agent);
            // Reached only if the bad URL was accepted; a refusal goes straight to the handler.
            ADD_FAILURE() << bad;
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "控制端 URL 必须是 HTTP 或 HTTPS 地址") << bad;
        }
    }
}

// Compares the file's text with a stored copy, using a fixed token and URL so that each run gives
// the same bytes.
TEST_P(AgentRegistry, TheConfigurationFileMatchesItsGoldenCopy) {
    AgentSaveRequest r;
    r.agentKey = "golden-01";
    r.name = "yes";
    r.workspaceRoot = "C:\\work\\repos";
    // Values that plain YAML would read as something else: a boolean, a null, a number, a mapping,
    // and text cut off by a comment. Without quotes they would not come back as the strings they
    // are.
    r.codexArgs = {"exec", "--json", "-", "true", "~", "0755", "a: b", "x #y"};
    r.logFile = "logs/agent.log";
    Agent agent = normalizeAgent(r);
    auto cred = credentialResult("rgt_0123456789abcdefghijklmnopqrstuvwxyzABCDEFG", "https://ctl.example.com/api",
                                 agent);
    expectGolden(std::filesystem::path(__FILE__).parent_path() / "golden", "agent_config.yaml", cred.configYaml);
    // The golden copy fixes the text, but only reading it back shows that the text means the same
    // values.
    YAML::Node back = YAML::Load(cred.configYaml);
    EXPECT_EQ(back["name"].as<std::string>(), "yes");
    EXPECT_EQ(back["workspace-root"].as<std::string>(), "C:\\work\\repos");
    EXPECT_EQ(back["codex-args"].as<std::vector<std::string>>(), agent.CodexArgs);
    EXPECT_EQ(back["claude-args"].as<std::vector<std::string>>(), agent.ClaudeArgs);
}

// Takes one agent through its administrative states in order: renamed before registering, online,
// disabled, token reset, enabled again. What is allowed depends on the state the steps before it
// left.
TEST_P(AgentRegistry, UpdateRotateEnableDisable) {
    auto cred = createAgent("edit");
    std::string id = cred["agent"]["id"];
    createAgent("taken");
    // Before the first registration the key may change, but not to a held one.
    auto clash = admin("agent/update", {{"id", id}, {"agentKey", "taken"}, {"name", "x"}});
    // Only a refusal with some message is asked for here; its wording is left open.
    EXPECT_EQ(clash.code, "0");
    EXPECT_FALSE(clash.msg.empty());
    auto renamed = admin("agent/update", {{"id", id}, {"agentKey", "edit2"}, {"name", "renamed"}, {"pollWaitSeconds", 5}});
    ASSERT_TRUE(renamed.ok()) << renamed.raw;
    EXPECT_EQ(renamed.data["agentKey"], "edit2");
    // The timeout was not sent, so it follows from the new poll wait: 5 plus 15.
    EXPECT_EQ(renamed.data["requestTimeoutSeconds"], 20);

    FakeAgent a(port, cred["configYaml"].get<std::string>());
    // The file was made before the rename and still names the old key. Its registration token
    // stays valid, so changing the key is enough.
    a.agentKey = "edit2";
    ASSERT_TRUE(a.registerAgent().ok());
    EXPECT_EQ(admin("agent/update", {{"id", id}, {"agentKey", "edit3"}, {"name", "x"}}).msg, "注册后不能修改 Agent Key");
    // Sending the unchanged key is no key change and stays allowed after registration.
    EXPECT_TRUE(admin("agent/update", {{"id", id}, {"agentKey", "edit2"}, {"name", "same key"}}).ok());
    EXPECT_EQ(admin("agent/update", {{"agentKey", "edit2"}, {"name", "x"}}).msg, "Agent ID 不能为空");

    auto rotateOnline = parseEnvelope(postJson(port, "/v1/ai-applications/remote-agent/agent/rotate-token?id=" + id, ""));
    EXPECT_EQ(rotateOnline.msg, "只有离线或已禁用的 Agent 才能重置注册令牌");
    EXPECT_EQ(parseEnvelope(postJson(port, "/v1/ai-applications/remote-agent/agent/rotate-token", "")).msg,
              "参数id解析失败");
    EXPECT_EQ(adminGet("agent/get").msg, "参数ID解析失败");

    // Disabling clears the token: the next heartbeat is refused.
    auto sub = agents().broker().subscribe();
    ASSERT_TRUE(admin("agent/status", {{"id", id}, {"enabled", false}}).ok());
    EXPECT_EQ(stored("edit2").Status, "DISABLED");
    EXPECT_TRUE(stored("edit2").TokenHash.empty());
    EXPECT_EQ(a.heartbeat().msg, "Agent 令牌无效");
    // tryPop does not wait: the event must be in the queue by the time the request is answered.
    auto ev = sub.queue->tryPop();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->previousStatus, "ONLINE");
    EXPECT_EQ(ev->agent.Status, "DISABLED");
    sub.cancel();

    auto rotated = parseEnvelope(postJson(port, "/v1/ai-applications/remote-agent/agent/rotate-token?id=" + id, ""));
    ASSERT_TRUE(rotated.ok()) << rotated.raw;
    ASSERT_TRUE(admin("agent/status", {{"id", id}, {"enabled", true}}).ok());
    // Enabling leads to OFFLINE, not back to ONLINE: the token is gone and the agent has to
    // register first.
    EXPECT_EQ(stored("edit2").Status, "OFFLINE");
    // The reset made the old file useless, even though the agent is enabled again.
    EXPECT_EQ(a.registerAgent().msg, "注册令牌与 Agent \"edit2\" 不匹配，请重置令牌并替换配置文件");
    FakeAgent renewed(port, rotated.data["configYaml"].get<std::string>());
    EXPECT_TRUE(renewed.registerAgent().ok());
}

// A held turn must block disabling and deleting at the route and again in the write itself. Once
// the turn is let go, the delete must take all rows of this agent and none of another's.
TEST_P(AgentRegistry, ATurnBlocksDisableAndDeleteAndTheCascadeLeavesNothing) {
    FakeAgent a = onlineAgent("cascade");
    auto agent = stored("cascade");
    std::string id = std::to_string(agent.ID);
    // Leaves a heartbeat row, so that the delete has one to remove.
    ASSERT_TRUE(a.heartbeat().ok());
    auto turn = holdTurn(agent, "STREAMING", "ACKNOWLEDGED");
    EXPECT_EQ(admin("agent/status", {{"id", id}, {"enabled", false}}).msg, "Agent 正在响应时不能禁用");
    EXPECT_EQ(admin("agent/delete", {{"id", id}}).msg, "Agent 正在响应时不能删除");
    // The writes themselves hold the condition, for a turn that starts after
    // the check: disabling changes no row, deleting rolls back.
    EXPECT_EQ(agents().repository().SetStatus(agent.ID, kAgentDisabled, kStart), 0);
    EXPECT_THROW(agents().repository().Delete(agent.ID), Error);
    // The chunk is still there, so whatever the failed delete had removed was put back.
    EXPECT_EQ(db().query<MessageChunk>().count(), 1);
    EXPECT_EQ(stored("cascade").Status, "BUSY");

    // Only the message ID is cleared; the row still says BUSY. The delete then succeeds, so it is
    // the held message and not the status that blocks it.
    db().query<Agent>().whereEq("id", agent.ID).update({{"current_message_id", 0}});
    FakeAgent other = onlineAgent("bystander");
    // A turn of another agent, to catch a delete that reaches too far.
    holdTurn(stored("bystander"), "COMPLETED", "COMPLETED");
    auto sub = agents().broker().subscribe();
    auto del = admin("agent/delete", {{"id", id}});
    ASSERT_TRUE(del.ok()) << del.raw;
    EXPECT_EQ(db().query<Agent>().whereEq("id", agent.ID).unscoped().count(), 0);
    EXPECT_EQ(db().query<Heartbeat>().whereEq("agent_id", agent.ID).unscoped().count(), 0);
    EXPECT_EQ(db().query<Conversation>().whereEq("id", turn.conversation).unscoped().count(), 0);
    EXPECT_EQ(db().query<Message>().whereEq("agent_id", agent.ID).unscoped().count(), 0);
    EXPECT_EQ(db().query<MessageChunk>().whereEq("message_id", turn.assistant).unscoped().count(), 0);
    EXPECT_EQ(db().query<Command>().whereEq("agent_id", agent.ID).unscoped().count(), 0);
    EXPECT_EQ(db().query<Message>().count(), 2);  // the bystander's turn stays
    auto ev = sub.queue->tryPop();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->action, "delete");
    // The status comes from the row as it was before the delete, so it is still BUSY.
    EXPECT_EQ(ev->previousStatus, "BUSY");
    // One delete gives one event, however many rows went with the agent.
    EXPECT_FALSE(sub.queue->tryPop());
    EXPECT_FALSE(agents().livenessArmedFor(agent.ID));
    EXPECT_EQ(admin("agent/delete", {{"id", id}}).msg, "record not found");
}

TEST_P(AgentRegistry, PageGetAndStatus) {
    onlineAgent("web_1");
    createAgent("webx1");
    createAgent("db-1");
    auto all = admin("agent/page", json::object());
    ASSERT_TRUE(all.ok()) << all.raw;
    EXPECT_EQ(all.data["total"], 3);
    // "_" in the keyword matches any one character.
    auto wild = admin("agent/page", {{"keyword", " web_1 "}});
    EXPECT_EQ(wild.data["total"], 2);
    // The status filter is trimmed and matched in any case.
    auto online = admin("agent/page", {{"status", " online "}});
    EXPECT_EQ(online.data["total"], 1);
    EXPECT_EQ(online.data["records"][0]["agentKey"], "web_1");
    // An unknown status is refused instead of giving an empty page.
    EXPECT_EQ(admin("agent/page", {{"status", "GONE"}}).msg, "Agent 状态无效");
    // An empty body is allowed here and means the default page.
    EXPECT_EQ(adminRaw("agent/page", "").data["pageSize"], 10);

    std::string id = std::to_string(stored("web_1").ID);
    auto detail = adminGet("agent/get?id=" + id);
    ASSERT_TRUE(detail.ok()) << detail.raw;
    EXPECT_EQ(detail.data["agent"]["hostname"], "build-01");
    EXPECT_TRUE(detail.data["heartbeats"].is_array());
    EXPECT_TRUE(detail.data["conversations"].is_array());
    EXPECT_EQ(adminGet("agent/status?id=" + id).data["status"], "ONLINE");
    // An ID of 0 counts as not given, while an ID with no row is answered as not found.
    EXPECT_EQ(adminGet("agent/status?id=0").msg, "Agent ID 不能为空");
    EXPECT_EQ(adminGet("agent/status?id=42").msg, "record not found");
}

// Here the threads run freely, with nothing holding them at a chosen step. The checks therefore
// accept any order and ask only for what must be true after each of them.
TEST_P(AgentRegistry, RacesAreSettledInTheDatabase) {
    // Two registrations at once both succeed; the last write's token holds.
    FakeAgent a(port, createAgent("racer")["configYaml"].get<std::string>());
    // Both copies hold the same registration token, but each thread stores the agent token it gets
    // in its own object.
    FakeAgent b = a;
    Envelope ra, rb;
    std::thread t1([&] { ra = a.registerAgent(); });
    std::thread t2([&] { rb = b.registerAgent(); });
    t1.join();
    t2.join();
    ASSERT_TRUE(ra.ok() && rb.ok()) << ra.raw << rb.raw;
    std::string held = stored("racer").TokenHash;
    EXPECT_TRUE(held == hashAgentToken(a.token) || held == hashAgentToken(b.token));
    // Exactly one of the two tokens may still work. A sum of 2 would mean the replaced token lives
    // on, 0 that the stored digest belongs to neither.
    EXPECT_EQ(a.heartbeat().ok() + b.heartbeat().ok(), 1);

    // Heartbeats racing a disable: each succeeds before it or is refused.
    FakeAgent& live = held == hashAgentToken(a.token) ? a : b;
    std::string id = std::to_string(stored("racer").ID);
    // Sized before the threads start, so each writes its own element and the vector does not move.
    // The index is captured by value because the loop variable goes on changing.
    std::vector<std::string> answers(8);
    std::vector<std::thread> beats;
    for (int i = 0; i < 8; ++i) beats.emplace_back([&, i] { answers[i] = live.heartbeat().msg; });
    auto disabled = admin("agent/status", {{"id", id}, {"enabled", false}});
    for (auto& t : beats) t.join();
    EXPECT_TRUE(disabled.ok()) << disabled.raw;
    for (const auto& m : answers)
        EXPECT_TRUE(m == "操作成功" || m == "Agent 已禁用" || m == "Agent 令牌无效") << m;
    auto row = stored("racer");
    // The heartbeats may have been answered in any order, but none may bring the agent back after
    // the disable or leave a token on its row.
    EXPECT_EQ(row.Status, "DISABLED");
    EXPECT_TRUE(row.TokenHash.empty());
    EXPECT_EQ(live.registerAgent().msg, "远程 Agent \"racer\" 已禁用");
}

// The batch's transaction reads every heartbeat's agent by its token: one
// refused there (no agent has the token) or by the row's condition (disabled
// after it was read) costs the rest of its batch nothing, and an agent's
// second heartbeat starts from what its first wrote.
TEST_P(AgentRegistry, EachHeartbeatOfABatchIsReadAndWrittenByItsOwnToken) {
    // Both are registered first, since the batch finds an agent only by its token's digest.
    FakeAgent alpha = onlineAgent("alpha");
    FakeAgent beta = onlineAgent("beta");
    // Disabled with its token still stored, so the read finds it.
    ASSERT_EQ(db().query<Agent>().whereEq("agent_key", "beta").update({{"status", kAgentDisabled}}), 1);
    // The two flags are not opposites: `refused` means that fill threw, `written` that the row was
    // changed. The disabled agent is neither, because fill succeeds for it and the row's condition
    // then stops the write.
    struct Case {
        const char* name;
        std::string token;
        bool written, refused;
    };
    const Case cases[] = {
        {"live agent", alpha.token, true, false},
        {"unknown token", "agt_unknown", false, true},
        {"disabled after the read", beta.token, false, false},
        {"the live agent again", alpha.token, true, false},
    };
    std::vector<HeartbeatWrite> batch;
    for (const auto& c : cases) {
        HeartbeatWrite w;
        w.tokenHash = hashAgentToken(c.token);
        // Called with the agent that has this digest, or with nothing if there is none. What it
        // throws is kept in that entry's `refused` and does not end the batch.
        w.fill = [](std::optional<Agent> found, HeartbeatWrite& out) {
            if (!found) throw Error("Agent 令牌无效");
            out.agent = std::move(*found);
            // Added to the value just read, not set, so that the final row shows which state the
            // second heartbeat started from.
            out.agent.CPUUsage += 21;
            // Every column the batch writes, distinct from the row's and from
            // one another.
            out.agent.IPAddress = "10.0.0." + std::to_string(static_cast<int>(out.agent.CPUUsage));
            out.agent.MemoryUsed += 1'000;
            out.agent.CodexVersion = "codex-" + std::to_string(out.agent.MemoryUsed);
            out.agent.Status = kAgentBusy;
            out.agent.LastSeenAt += 7;
            out.agent.UpdatedAt = out.agent.LastSeenAt + 1;
            out.sample = {};
            out.sample.ID = db::GetId();
            out.sample.CreatedBy = "remote-agent";
            out.sample.AgentID = out.agent.ID;
            out.sample.Status = out.agent.Status;
        };
        batch.push_back(std::move(w));
    }
    // The entries are filled in place, so after the call `batch` holds what each fill made of its
    // agent, whether or not it was written.
    auto written = agents().repository().RecordHeartbeats(batch);
    ASSERT_EQ(written.size(), std::size(cases));
    for (size_t i = 0; i < written.size(); ++i) {
        EXPECT_EQ(written[i], cases[i].written) << cases[i].name;
        EXPECT_EQ(batch[i].refused != nullptr, cases[i].refused) << cases[i].name;
    }
    // Only the live agent's two samples. The disabled agent's fill made one as well, but it must
    // not be stored without its row's update.
    EXPECT_EQ(db().query<Heartbeat>().count(), 2);
    Agent alphaRow = stored("alpha");
    const Agent& last = batch[3].agent;
    // 0 plus 21 plus 21. If both entries had been read before either was written, the second would
    // have started from 0 again and left 21.
    EXPECT_EQ(alphaRow.CPUUsage, 42);
    EXPECT_EQ(alphaRow.IPAddress, "10.0.0.42");
    EXPECT_EQ(alphaRow.MemoryUsed, last.MemoryUsed);
    EXPECT_EQ(alphaRow.CodexVersion, last.CodexVersion);
    EXPECT_EQ(alphaRow.Status, kAgentBusy);
    EXPECT_EQ(alphaRow.LastSeenAt, last.LastSeenAt);
    EXPECT_EQ(alphaRow.UpdatedAt, last.UpdatedAt);
    // Its fill raised the value to 21 in memory; the row must not show it.
    EXPECT_EQ(stored("beta").CPUUsage, 0);
}

// TEST_P only defines the cases. This line gives them their parameters, so each case runs once for
// each database.
DV_ALL_DATABASES(AgentRegistry);

}  // namespace
}  // namespace dv::test
