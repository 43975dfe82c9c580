// Every answer record of the remote agent, as an answer's data carries it
// and as the event streams write it, compared with the golden files: the
// member order is part of the protocol.
#include <gtest/gtest.h>

#include "app/apps/remote-agent/model/response/remote_agent_responses.h"
#include "app/apps/remote-agent/service/agent_events.h"
#include "core/api/execute.h"
#include "support/golden.h"

namespace dv::remoteagent {
namespace {

using OJson = nlohmann::ordered_json;

// Fills the columns shared by the records below. The two times differ by 500, so a writer that
// swapped them would change the output.
void base(db::MODEL& m, int64_t id, const char* creator) {
    m.ID = id;
    m.CreatedBy = creator;
    m.CreatedAt = 1700000000000;
    m.UpdatedAt = 1700000000500;
}

// Both token hashes hold readable text rather than being left empty, so a writer that let them out
// would put that text into the record.
Agent agent() {
    Agent a;
    base(a, 101, "admin");
    a.AgentKey = "build-01";
    a.Name = "Build box";
    a.RegistrationTokenHash = "sha256:never-shown";
    a.TokenHash = "sha256:never-shown-either";
    a.WorkspaceRoot = "/work";
    a.CodexCommand = "codex";
    a.CodexArgs = {"exec", "-"};
    a.ClaudeCommand = "claude";
    a.ClaudeArgs = {"-p"};
    a.PollWaitSeconds = 25;
    a.RequestTimeoutSeconds = 40;
    a.LogFile = "./logs/remote-agent.log";
    a.IPAddress = "192.0.2.7";
    a.Hostname = "build-01.local";
    a.OperatingSystem = "linux";
    a.Architecture = "amd64";
    a.CPUInfo = "8 cores";
    a.CPUUsage = 12.5;
    a.MemoryTotal = 16000;
    a.MemoryUsed = 4000;
    a.CodexVersion = "1.2.3";
    a.AgentVersion = "0.9.0";
    a.Status = "BUSY";
    // The same id as the assistant message and the chunk's MessageID below, so the sample records
    // fit together.
    a.CurrentMessageID = 302;
    a.LastSeenAt = 1700000001000;
    return a;
}

Heartbeat heartbeat() {
    Heartbeat h;
    base(h, 401, "remote-agent");
    h.AgentID = 101;
    h.Status = "ONLINE";
    h.CPUUsage = 3.25;
    h.MemoryUsed = 1234;
    h.OccurredAt = 1700000002000;
    return h;
}

Conversation conversation() {
    Conversation c;
    base(c, 201, "admin");
    c.AgentID = 101;
    c.Title = "Fix the build";
    c.CLIType = "CODEX";
    c.PermissionMode = "FULL_ACCESS";
    c.WorkingDirectory = "repo";
    c.Status = "ACTIVE";
    c.Pinned = true;
    c.PinnedAt = 1700000003000;
    c.LastMessageAt = 1700000004000;
    c.ControlMode = "WECHAT";
    c.WechatBotID = 501;
    c.WechatUserID = "wx-user";
    c.WechatTakeoverAt = 1700000005000;
    return c;
}

Message message(int64_t id, const char* role) {
    Message m;
    base(m, id, "admin");
    m.ConversationID = 201;
    m.AgentID = 101;
    // Id 301 gives sequence 1 and 302 gives 2; an id of 300 or less would give zero or a negative
    // number.
    m.Sequence = id - 300;
    m.Role = role;
    m.Status = "COMPLETED";
    m.Content = "hello";
    m.ErrorMessage = "none";
    return m;
}

MessageChunk chunk() {
    MessageChunk c;
    base(c, 601, "remote-agent");
    c.MessageID = 302;
    c.Sequence = 1;
    c.Content = "partial output";
    return c;
}

TEST(RemoteAgentAnswers, MemberOrderMatchesTheGoldenFiles) {
    // The values are matched to members by position, so reordering CommandDispatch means
    // reordering them too: two neighbouring ids of the same type would swap without a compile
    // error. The lambda below takes this object by reference, so it must outlive the call.
    CommandDispatch dispatch{701, 201, 301, 302, "CONVERSATION_TURN", "CODEX", "FULL_ACCESS", "repo", "prompt", 3};
    // Each case pairs a golden file with a lambda, so its record is built only when the case is
    // run. The event case parses finished text back into ordered_json, which keeps members in the
    // order they were written; plain nlohmann::json would sort them by name and hide a change of
    // order.
    test::expectGoldenCases(__FILE__, {
        {"register_result.json", [] { return api::detail::toJson(RegisterResult{101, "ag_token", "ONLINE", 10}); }},
        {"heartbeat_result.json", [] { return api::detail::toJson(HeartbeatResult{101, "BUSY", 1700000008000}); }},
        {"agent_credential.json",
         [] { return api::detail::toJson(AgentCredential{agent(), "rgt_token", "name: Build box\n"}); }},
        {"agent_detail.json",
         [] { return api::detail::toJson(AgentDetail{agent(), {heartbeat()}, {conversation()}}); }},
        {"conversation_detail.json",
         [] { return api::detail::toJson(ConversationDetail{conversation(), {message(301, "USER")}}); }},
        {"send_message_result.json",
         [] { return api::detail::toJson(SendMessageResult{message(301, "USER"), message(302, "ASSISTANT")}); }},
        {"command_dispatch.json", [&] { return api::detail::toJson(dispatch); }},
        {"command_control_status.json", [] { return api::detail::toJson(CommandControlStatus{"PAUSE_REQUESTED"}); }},
        {"message_chunk.json", [] { return api::detail::toJson(chunk()); }},
        // What the agent-event stream writes for one change.
        {"agent_event.json",
         [] { return OJson::parse(agentEventJson(AgentEvent{"upsert", agent(), "ONLINE", nullptr})); }},
    });
}

// The event's text is written without a tree: the bytes must be the dump's,
// also for what an agent reports that is not valid UTF-8.
TEST(RemoteAgentAnswers, AgentEventTextIsTheDumpOfItsJson) {
    // Runs with the third member both empty and filled, so a writer that handles empty text
    // differently from the tree is caught.
    for (const char* previous : {"", "OFFLINE"}) {
        AgentEvent e{"upsert", agent(), previous, nullptr};
        // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, while the quotes and the newline
        // have to be escaped.
        e.agent.Hostname = "h\xff\xfe\"q\"\n";
        // Well-formed multi-byte text, which must come through as it is and not be replaced or
        // escaped.
        e.agent.CodexVersion = "\xe7\x89\x88\xe6\x9c\xac 1.2";
        e.agent.CodexArgs = {"--flag=\x01", ""};
        e.agent.CPUUsage = 37.25;
        e.agent.CurrentMessageID = 0;
        // An indent of -1 keeps the dump on one line and false leaves non-ASCII text unescaped.
        // The replace handler is needed because the default one throws on the Hostname set above.
        EXPECT_EQ(agentEventJson(e), OJson(e).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
}

}  // namespace
}  // namespace dv::remoteagent
