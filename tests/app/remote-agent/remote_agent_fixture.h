/*
 * Runs the remote agent's real HTTP routes against a test database and gives tests both sides of
 * the conversation: administrator calls and a simulated agent. SetUp goes from tables to services
 * to handlers to routes and starts the server last, and TearDown undoes this from the server
 * inwards. The clock and the liveness time-out are shared atomics that the services read through
 * closures, so a store in a test takes effect at their next read. FakeAgent goes through the
 * server with its own credentials, while holdTurn writes rows directly and bypasses the services.
 */
#pragma once
// The remote agent's real routers and services over loopback HTTP on a
// fresh database of each kind, with a clock and a liveness time-out that the
// test sets, and a FakeAgent that speaks the agent protocol.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "app/apps/remote-agent/model/remote_agent_models.h"
#include "app/apps/remote-agent/router/remote_agent_router.h"
#include "app/apps/remote-agent/service/remote_agent_service_group.h"
#include "middleware/auth.h"
#include "support/db_fixture.h"
#include "support/envelope.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/test_server.h"

namespace dv::test {

// An agent program as the agent machine runs it: configured from the file
// that "agent/create" returned, over real HTTP.
class FakeAgent {
public:
    // The three keys must be present in the YAML, since as<std::string>() throws on a missing one.
    // The bearer token stays empty until registerAgent succeeds.
    FakeAgent(int port, const std::string& configYaml) : port_(port) {
        YAML::Node cfg = YAML::Load(configYaml);
        registrationToken = cfg["registration-token"].as<std::string>();
        agentKey = cfg["agent-key"].as<std::string>();
        controllerUrl = cfg["controller-url"].as<std::string>();
    }

    // Authenticates with the registration token in its own header, not with the bearer token the
    // other calls use.
    Envelope registerAgent(nlohmann::json extra = nlohmann::json::object()) {
        nlohmann::json body = {{"agentKey", agentKey},   {"hostname", "build-01"}, {"operatingSystem", "linux"},
                               {"architecture", "amd64"}, {"cpuInfo", "8 cores"},   {"memoryTotal", 16384},
                               {"codexVersion", "1.0"},   {"agentVersion", "0.9"}};
        // Entries in extra replace defaults of the same name and add new ones, so {"hostname":
        // "x"} changes just that field.
        for (auto& [k, v] : extra.items()) body[k] = v;
        auto e = parseEnvelope(postJson(port_, "/v1/remote-agent/register", body.dump(),
                                        {{"X-Agent-Registration-Token", registrationToken}}));
        // A refused registration keeps the previous token. A copy of the agent taken before a
        // successful one still holds the old token, which lets a test poll with a stale
        // credential.
        if (e.ok()) token = e.data.value("agentToken", "");
        return e;
    }
    Envelope heartbeat(nlohmann::json body = {{"cpuUsage", 12.5}, {"memoryUsed", 2048}, {"busy", false}}) {
        return parseEnvelope(postJson(port_, "/v1/remote-agent/heartbeat", body.dump(), auth()));
    }
    Envelope disconnect() {
        return parseEnvelope(request(port_, "POST", "/v1/remote-agent/disconnect", "", auth()));
    }
    // Blocks the calling thread until the server answers, so a test that must act while the poll
    // waits runs it on a thread of its own.
    Envelope poll(int waitSeconds = 1) {
        return parseEnvelope(
            get(port_, "/v1/remote-agent/command/next?waitSeconds=" + std::to_string(waitSeconds), auth()));
    }
    Envelope ack(const std::string& commandId) {
        return parseEnvelope(
            postJson(port_, "/v1/remote-agent/command/acknowledge", nlohmann::json{{"commandId", commandId}}.dump(), auth()));
    }
    Envelope status(const std::string& commandId) {
        return parseEnvelope(get(port_, "/v1/remote-agent/command/status?commandId=" + commandId, auth()));
    }
    // Chunks numbered from `first`, one per text.
    Envelope chunks(const std::string& messageId, const std::vector<std::string>& texts, int64_t first = 1) {
        // Sequences are consecutive: two texts with first = 5 are sent as 5 and 6.
        nlohmann::json list = nlohmann::json::array();
        for (size_t i = 0; i < texts.size(); ++i)
            list.push_back({{"sequence", first + static_cast<int64_t>(i)}, {"content", texts[i]}});
        return parseEnvelope(postJson(port_, "/v1/remote-agent/message/chunks",
                                      nlohmann::json{{"messageId", messageId}, {"chunks", list}}.dump(), auth()));
    }
    // The fields are taken by value, so adding messageId leaves the caller's object as it was.
    Envelope result(const std::string& messageId, nlohmann::json fields) {
        fields["messageId"] = messageId;
        return parseEnvelope(postJson(port_, "/v1/remote-agent/message/result", fields.dump(), auth()));
    }
    // Built from the current token at the time of the call, so requests after a new registration
    // carry the new token.
    Headers auth() const { return {{"Authorization", "Bearer " + token}}; }

    std::string registrationToken, agentKey, controllerUrl, token;

private:
    int port_;
};

class RemoteAgentTest : public DbTest {
protected:
    static constexpr int64_t kCallerId = 7001;
    // The clock's initial value in milliseconds. Time stands still unless a test stores another
    // value, so timestamps can be compared exactly.
    static constexpr int64_t kStart = 1'700'000'000'000;

    void SetUp() override {
        DbTest::SetUp();
        // A skip or fatal failure in the base SetUp returns from that function alone, so it has to
        // be checked here. The services then stay null, which TearDown allows for.
        if (IsSkipped() || HasFatalFailure()) return;
        migrate<remoteagent::Agent, remoteagent::Heartbeat, remoteagent::Conversation, remoteagent::Message,
                remoteagent::MessageChunk, remoteagent::Command>();
        // The closures hold their own shared pointers to the atomics, so the values stay valid for
        // as long as the services can read them.
        services = remoteagent::NewRemoteAgentServiceGroup([c = clock] { return c->load(); },
                                                           [t = timeout] { return std::chrono::milliseconds(t->load()); },
                                                           claimInterval);
        handlers = std::make_unique<remoteagent::RemoteAgentApiGroup>(remoteagent::NewRemoteAgentApiGroup(*services));
        auto agentGroup = server.root().group("/v1/remote-agent");
        remoteagent::remoteAgentRouter().InitAgentRouter(agentGroup, *handlers);
        // The signed-in caller belongs to the administrator group alone; agent routes are
        // registered on a separate group, where requests bring their own tokens.
        auto admin = server.root().group("/v1/ai-applications/remote-agent");
        signInAs(admin, kCallerId);
        remoteagent::remoteAgentRouter().InitAdminRouter(admin, *handlers);
        port = server.start(serverOptions);
    }
    // The order matters: the server stops before the handlers and services behind its routes go,
    // liveness tracking stops before its service is dropped, and the database goes last. The null
    // check covers a SetUp that returned early.
    void TearDown() override {
        server.stop();
        if (services) services->agentService->StopLivenessTracking();
        handlers.reset();
        services.reset();
        DbTest::TearDown();
    }

    remoteagent::AgentService& agents() { return *services->agentService; }

    Envelope admin(const std::string& path, const nlohmann::json& body) {
        return parseEnvelope(postJson(port, "/v1/ai-applications/remote-agent/" + path, body.dump()));
    }
    // Sends the body exactly as given, so a test can post malformed JSON.
    Envelope adminRaw(const std::string& path, const std::string& body) {
        return parseEnvelope(postJson(port, "/v1/ai-applications/remote-agent/" + path, body));
    }
    Envelope adminGet(const std::string& pathAndQuery) {
        return parseEnvelope(get(port, "/v1/ai-applications/remote-agent/" + pathAndQuery));
    }
    // Creates an agent; returns the credential.
    nlohmann::json createAgent(const std::string& key, nlohmann::json extra = nlohmann::json::object()) {
        extra["agentKey"] = key;
        // An unnamed agent gets a name derived from its key: "coder" becomes "coder machine".
        if (!extra.contains("name")) extra["name"] = key + " machine";
        auto e = admin("agent/create", extra);
        EXPECT_TRUE(e.ok()) << e.raw;
        return e.data;
    }
    // A created and registered agent.
    FakeAgent onlineAgent(const std::string& key) {
        FakeAgent a(port, createAgent(key)["configYaml"].get<std::string>());
        auto e = a.registerAgent();
        EXPECT_TRUE(e.ok()) << e.raw;
        return a;
    }
    // Reads the row afresh on each call; a copy obtained earlier does not follow later changes.
    remoteagent::Agent stored(const std::string& key) {
        return db().query<remoteagent::Agent>().whereEq("agent_key", key).first();
    }
    // Polls until `done` holds or five seconds have passed (liveness timers
    // run on real time with the fixture's short time-out).
    static bool eventually(const std::function<bool()>& done) {
        // The qualified name is required: inside the class, plain eventually finds this
        // one-argument member and hides the namespace function.
        return dv::test::eventually(done, std::chrono::seconds(5));
    }

    // A turn held by the agent: conversation, USER and ASSISTANT messages
    // and the command, written straight to the tables.
    struct Turn {
        int64_t conversation = 0, user = 0, assistant = 0, command = 0;
    };
    // Rows are created parents first, because each create fills in the ID that the following rows
    // refer to.
    Turn holdTurn(const remoteagent::Agent& agent, std::string_view messageStatus, std::string_view commandStatus) {
        using namespace remoteagent;
        Turn t;
        Conversation c;
        c.CreatedBy = "admin";
        c.AgentID = agent.ID;
        c.Title = "t";
        c.CLIType = "CODEX";
        c.WorkingDirectory = ".";
        c.Status = "ACTIVE";
        db().create(c);
        Message u;
        u.CreatedBy = "admin";
        u.ConversationID = c.ID;
        u.AgentID = agent.ID;
        u.Sequence = 1;
        u.Role = kRoleUser;
        u.Status = kMessageCompleted;
        u.Content = "hi";
        db().create(u);
        Message a;
        a.CreatedBy = "remote-agent";
        a.ConversationID = c.ID;
        a.AgentID = agent.ID;
        a.Sequence = 2;
        a.Role = kRoleAssistant;
        a.Status = messageStatus;
        a.Content = "partial output";
        db().create(a);
        Command cmd;
        cmd.CreatedBy = "admin";
        cmd.AgentID = agent.ID;
        cmd.ConversationID = c.ID;
        cmd.UserMessageID = u.ID;
        cmd.AssistantMessageID = a.ID;
        cmd.Type = kCommandConversationTurn;
        cmd.Payload = "hi";
        cmd.Status = commandStatus;
        // Counts as claimed once already, so a turn stored as pending shows Attempt 2 after the
        // next claim.
        cmd.Attempt = 1;
        cmd.DispatchedAt = kStart;
        db().create(cmd);
        MessageChunk chunk;
        chunk.CreatedBy = "remote-agent";
        chunk.MessageID = a.ID;
        chunk.Sequence = 1;
        // Same text as the assistant message's content, so the stored chunk and the message agree.
        chunk.Content = "partial output";
        db().create(chunk);
        // Comes last because it needs the assistant message's ID. The caller's agent object is not
        // updated, so read the row again to see BUSY.
        db().query<Agent>().whereEq("id", agent.ID).update({{"current_message_id", a.ID}, {"status", kAgentBusy}});
        t.conversation = c.ID;
        t.user = u.ID;
        t.assistant = a.ID;
        t.command = cmd.ID;
        return t;
    }

    std::shared_ptr<std::atomic<int64_t>> clock = std::make_shared<std::atomic<int64_t>>(kStart);
    std::shared_ptr<std::atomic<int64_t>> timeout = std::make_shared<std::atomic<int64_t>>(30000);  // liveness tests shorten it
    // Set before SetUp.
    std::chrono::milliseconds claimInterval = remoteagent::kClaimInterval;
    // Read once, when SetUp starts the server, so a derived fixture changes it in its constructor.
    http::Server::Options serverOptions;
    std::shared_ptr<remoteagent::RemoteAgentServiceGroup> services;
    std::unique_ptr<remoteagent::RemoteAgentApiGroup> handlers;
    TestServer server;
    int port = 0;
};

}  // namespace dv::test
