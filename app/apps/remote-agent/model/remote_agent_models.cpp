/*
 * Maps the six record structs to their database tables and folds free text into one of the two
 * permission modes. Each table() builds its description once, in a function-local static, and
 * returns a reference to it that holds for the rest of the process. registerRemoteAgentTables
 * passes the six types to the db layer. The records refer to one another by plain id columns: a
 * command names an agent, a conversation and two messages, and a chunk names a message.
 */
#include "app/apps/remote-agent/model/remote_agent_models.h"
// Column options are written with designated initialisers that leave most
// members at their defaults; that is the point of them.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "toolkit/strings.h"
#include "core/db/migrate.h"
#include "toolkit/words.h"

namespace dv::remoteagent {

using db::Emit;
using db::Type;

namespace {
// Every field shows in JSON, zero or not, except the MODEL fields, the two
// digests and the references marked "left out when 0 / empty".
constexpr Emit kAlways = Emit::Always;
}  // namespace

// agent_key is unique, while name is only indexed, so two agents may share a name. Both token
// digests are Emit::Never and must stay so, or they would show in the JSON of an agent.
// current_message_id has no emit option, so it is left out of the JSON at 0. A decimal of
// precision 6 and scale 2 lets cpu_usage go up to 9999.99.
const db::Table<Agent>& Agent::table() {
    // The initialisation of a local static runs once, even when several threads make the first
    // call together.
    static const auto t =
        db::Table<Agent>("dv_remote_agent")
            .model()
            .col(&Agent::AgentKey, "agent_key", {.size = 100, .notNull = true, .unique = true, .emit = kAlways})
            .col(&Agent::Name, "name", {.size = 100, .notNull = true, .index = true, .emit = kAlways})
            .col(&Agent::RegistrationTokenHash, "registration_token_hash",
                 {.size = 80, .index = true, .emit = Emit::Never})
            .col(&Agent::TokenHash, "token_hash", {.size = 80, .emit = Emit::Never})
            .col(&Agent::WorkspaceRoot, "workspace_root", {.size = 500, .notNull = true, .def = "", .emit = kAlways})
            .col(&Agent::CodexCommand, "codex_command", {.size = 255, .notNull = true, .def = "codex", .emit = kAlways})
            .col(&Agent::CodexArgs, "codex_args", {.emit = kAlways})
            .col(&Agent::ClaudeCommand, "claude_command",
                 {.size = 255, .notNull = true, .def = "claude", .emit = kAlways})
            .col(&Agent::ClaudeArgs, "claude_args", {.emit = kAlways})
            .col(&Agent::PollWaitSeconds, "poll_wait_seconds",
                 {.type = Type::Int, .notNull = true, .def = "25", .emit = kAlways})
            .col(&Agent::RequestTimeoutSeconds, "request_timeout_seconds",
                 {.type = Type::Int, .notNull = true, .def = "40", .emit = kAlways})
            .col(&Agent::LogFile, "log_file", {.size = 500, .notNull = true, .def = "", .emit = kAlways})
            .col(&Agent::IPAddress, "ip_address", {.size = 64, .emit = kAlways})
            .col(&Agent::Hostname, "hostname", {.size = 255, .notNull = true, .emit = kAlways})
            .col(&Agent::OperatingSystem, "operating_system", {.size = 100, .emit = kAlways})
            .col(&Agent::Architecture, "architecture", {.size = 50, .emit = kAlways})
            .col(&Agent::CPUInfo, "cpu_info", {.size = 500, .emit = kAlways})
            .col(&Agent::CPUUsage, "cpu_usage",
                 {.type = Type::Decimal, .precision = 6, .scale = 2, .notNull = true, .def = "0", .emit = kAlways})
            .col(&Agent::MemoryTotal, "memory_total",
                 {.type = Type::BigInt, .notNull = true, .def = "0", .emit = kAlways})
            .col(&Agent::MemoryUsed, "memory_used", {.type = Type::BigInt, .notNull = true, .def = "0", .emit = kAlways})
            .col(&Agent::CodexVersion, "codex_version", {.size = 100, .emit = kAlways})
            .col(&Agent::AgentVersion, "agent_version", {.size = 100, .emit = kAlways})
            .col(&Agent::Status, "status", {.size = 20, .notNull = true, .index = true, .emit = kAlways})
            .col(&Agent::CurrentMessageID, "current_message_id", {.type = Type::Id, .index = true})
            .col(&Agent::LastSeenAt, "last_seen_at", {.type = Type::BigInt, .notNull = true, .index = true, .emit = kAlways})
            .index("idx_remote_agent_token_hash_v2", {"token_hash"});
    return t;
}

// The index puts agent_id before occurred_at, so the heartbeats of one agent lie together in time
// order. With the columns swapped, one agent's span of time would be scattered among the rows of
// the others.
const db::Table<Heartbeat>& Heartbeat::table() {
    static const auto t =
        db::Table<Heartbeat>("dv_remote_heartbeat")
            .model()
            .col(&Heartbeat::AgentID, "agent_id", {.type = Type::Id, .notNull = true, .emit = kAlways})
            .col(&Heartbeat::Status, "status", {.size = 20, .notNull = true, .emit = kAlways})
            .col(&Heartbeat::CPUUsage, "cpu_usage",
                 {.type = Type::Decimal, .precision = 6, .scale = 2, .notNull = true, .def = "0", .emit = kAlways})
            .col(&Heartbeat::MemoryUsed, "memory_used",
                 {.type = Type::BigInt, .notNull = true, .def = "0", .emit = kAlways})
            .col(&Heartbeat::OccurredAt, "occurred_at", {.type = Type::BigInt, .notNull = true, .emit = kAlways})
            .index("idx_remote_heartbeat_agent_time", {"agent_id", "occurred_at"});
    return t;
}

// The defaults of permission_mode and control_mode repeat kPermissionFullAccess and kControlWeb as
// literals, so a changed constant needs the same change here. The three wechat columns have no
// emit option: at 0 or empty they drop out of the JSON, unlike pinned and pinned_at, which show
// even when false or 0. agent_id, title, cli_type, working_directory, status and last_message_at
// are not null and have no default, so an insert must supply them.
const db::Table<Conversation>& Conversation::table() {
    static const auto t =
        db::Table<Conversation>("dv_remote_agent_conversation")
            .model()
            .col(&Conversation::AgentID, "agent_id", {.type = Type::Id, .notNull = true, .index = true, .emit = kAlways})
            .col(&Conversation::Title, "title", {.size = 200, .notNull = true, .index = true, .emit = kAlways})
            .col(&Conversation::CLIType, "cli_type", {.size = 20, .notNull = true, .emit = kAlways})
            .col(&Conversation::PermissionMode, "permission_mode",
                 {.size = 20, .notNull = true, .def = "FULL_ACCESS", .emit = kAlways})
            .col(&Conversation::WorkingDirectory, "working_directory", {.size = 500, .notNull = true, .emit = kAlways})
            .col(&Conversation::Status, "status", {.size = 20, .notNull = true, .index = true, .emit = kAlways})
            .col(&Conversation::Pinned, "pinned", {.notNull = true, .def = "false", .index = true, .emit = kAlways})
            .col(&Conversation::PinnedAt, "pinned_at",
                 {.type = Type::BigInt, .notNull = true, .def = "0", .index = true, .emit = kAlways})
            .col(&Conversation::LastMessageAt, "last_message_at",
                 {.type = Type::BigInt, .notNull = true, .index = true, .emit = kAlways})
            .col(&Conversation::ControlMode, "control_mode",
                 {.size = 20, .notNull = true, .def = "WEB", .index = true, .emit = kAlways})
            .col(&Conversation::WechatBotID, "wechat_bot_id",
                 {.type = Type::Id, .notNull = true, .def = "0", .index = true})
            .col(&Conversation::WechatUserID, "wechat_user_id", {.size = 200, .notNull = true, .def = ""})
            .col(&Conversation::WechatTakeoverAt, "wechat_takeover_at",
                 {.type = Type::BigInt, .notNull = true, .def = "0"});
    return t;
}

// The index over conversation_id and sequence is declared unique, so sequence numbers count within
// one conversation: conversations 7 and 8 can both have a message with sequence 1, but a second
// one in conversation 7 is refused. content and error_message lack the notNull option that the
// content of a chunk has.
const db::Table<Message>& Message::table() {
    static const auto t =
        db::Table<Message>("dv_remote_agent_message")
            .model()
            .col(&Message::ConversationID, "conversation_id",
                 {.type = Type::Id, .notNull = true, .index = true, .emit = kAlways})
            .col(&Message::AgentID, "agent_id", {.type = Type::Id, .notNull = true, .index = true, .emit = kAlways})
            .col(&Message::Sequence, "sequence", {.type = Type::BigInt, .notNull = true, .emit = kAlways})
            .col(&Message::Role, "role", {.size = 20, .notNull = true, .emit = kAlways})
            .col(&Message::Status, "status", {.size = 20, .notNull = true, .index = true, .emit = kAlways})
            .col(&Message::Content, "content", {.emit = kAlways})
            .col(&Message::ErrorMessage, "error_message", {.emit = kAlways})
            .index("uk_remote_message_sequence", {"conversation_id", "sequence"}, true);
    return t;
}

// sequence is unique within one message, so inserting chunk 3 of message 12 twice fails on the
// second row instead of doubling the output. Code that takes in a chunk again after a retry has to
// reckon with that.
const db::Table<MessageChunk>& MessageChunk::table() {
    static const auto t =
        db::Table<MessageChunk>("dv_remote_agent_message_chunk")
            .model()
            .col(&MessageChunk::MessageID, "message_id",
                 {.type = Type::Id, .notNull = true, .index = true, .emit = kAlways})
            .col(&MessageChunk::Sequence, "sequence", {.type = Type::BigInt, .notNull = true, .emit = kAlways})
            .col(&MessageChunk::Content, "content", {.notNull = true, .emit = kAlways})
            .index("uk_remote_message_chunk", {"message_id", "sequence"}, true);
    return t;
}

// Command has a data member named Type, yet Type::Id and its kin still mean db::Type here, because
// a name in front of :: is looked up among types and namespaces only. dispatched_at defaults to 0,
// so within one agent and status a command not yet dispatched sorts ahead of the dispatched ones
// in the index.
const db::Table<Command>& Command::table() {
    static const auto t =
        db::Table<Command>("dv_remote_agent_command")
            .model()
            .col(&Command::AgentID, "agent_id", {.type = Type::Id, .notNull = true, .index = true, .emit = kAlways})
            .col(&Command::ConversationID, "conversation_id",
                 {.type = Type::Id, .notNull = true, .index = true, .emit = kAlways})
            .col(&Command::UserMessageID, "user_message_id",
                 {.type = Type::Id, .notNull = true, .index = true, .emit = kAlways})
            .col(&Command::AssistantMessageID, "assistant_message_id",
                 {.type = Type::Id, .notNull = true, .index = true, .emit = kAlways})
            .col(&Command::Type, "type", {.size = 30, .notNull = true, .index = true, .emit = kAlways})
            .col(&Command::Payload, "payload", {.emit = kAlways})
            .col(&Command::Status, "status", {.size = 20, .notNull = true, .index = true, .emit = kAlways})
            .col(&Command::Attempt, "attempt", {.type = Type::Int, .notNull = true, .def = "0", .emit = kAlways})
            .col(&Command::DispatchedAt, "dispatched_at",
                 {.type = Type::BigInt, .notNull = true, .def = "0", .emit = kAlways})
            .col(&Command::AcknowledgedAt, "acknowledged_at",
                 {.type = Type::BigInt, .notNull = true, .def = "0", .emit = kAlways})
            // The claim's read: an agent's claimable commands among all it ever had.
            .index("idx_remote_command_agent_status", {"agent_id", "status", "dispatched_at"});
    return t;
}

// " auto_edit " becomes "AUTO_EDIT" and is kept, while "auto-edit", "" and "full_access" all come
// out as "FULL_ACCESS". Callers get one of two words and no error for an unknown one.
std::string NormalizePermissionMode(std::string_view mode) {
    std::string word = toolkit::asciiUpper(toolkit::trimSpace(mode));
    return word == kPermissionAutoEdit ? std::string(kPermissionAutoEdit) : std::string(kPermissionFullAccess);
}

// A new record needs a call here besides its own table(). Keep the order of the calls, since it is
// the order of migration.
void registerRemoteAgentTables() {
    db::registerTable<Agent>();
    db::registerTable<Heartbeat>();
    db::registerTable<Conversation>();
    db::registerTable<Message>();
    db::registerTable<MessageChunk>();
    db::registerTable<Command>();
}

}  // namespace dv::remoteagent
