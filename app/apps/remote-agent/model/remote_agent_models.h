/*
 * Holds the stored words and the record structs that the database layer maps through each struct's
 * table(). Every struct extends db::MODEL and adds its own members. A Conversation refers to an
 * Agent and groups Messages, a MessageChunk carries a piece of one Message, and a Command ties an
 * agent and a conversation to a user message and an assistant message. These links are plain
 * integers that start at 0, with no pointers between records.
 */
#pragma once
// The remote agent's six tables and the words stored in them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/record.h"
#include "core/db/string_list.h"

namespace dv::remoteagent {

// Agent status.
inline constexpr std::string_view kAgentOffline = "OFFLINE";
inline constexpr std::string_view kAgentOnline = "ONLINE";
inline constexpr std::string_view kAgentBusy = "BUSY";
inline constexpr std::string_view kAgentDisabled = "DISABLED";

// Conversation status and control mode.
inline constexpr std::string_view kConversationActive = "ACTIVE";
// The title of a conversation until its first message gives it one.
inline constexpr std::string_view kNewConversationTitle = "新会话";
// Also written as a literal in the default of control_mode, so change both together.
inline constexpr std::string_view kControlWeb = "WEB";
inline constexpr std::string_view kControlWechat = "WECHAT";

// CLI types and permission modes.
inline constexpr std::string_view kCliCodex = "CODEX";
inline constexpr std::string_view kCliClaude = "CLAUDE";
inline constexpr std::string_view kPermissionAutoEdit = "AUTO_EDIT";
// Also the literal default of permission_mode and the fallback of NormalizePermissionMode.
inline constexpr std::string_view kPermissionFullAccess = "FULL_ACCESS";

// Message roles and statuses (USER messages are COMPLETED at once).
inline constexpr std::string_view kRoleUser = "USER";
inline constexpr std::string_view kRoleAssistant = "ASSISTANT";
// PENDING, PAUSED, CANCELLED, COMPLETED and FAILED are spelt the same for commands below, but the
// sets differ: STREAMING, PAUSING and CANCELLING exist only for messages. Status columns hold 20
// characters, so a new word must fit.
inline constexpr std::string_view kMessagePending = "PENDING";
inline constexpr std::string_view kMessageStreaming = "STREAMING";
inline constexpr std::string_view kMessagePausing = "PAUSING";
inline constexpr std::string_view kMessagePaused = "PAUSED";
inline constexpr std::string_view kMessageCancelling = "CANCELLING";
inline constexpr std::string_view kMessageCancelled = "CANCELLED";
inline constexpr std::string_view kMessageCompleted = "COMPLETED";
inline constexpr std::string_view kMessageFailed = "FAILED";

// Command type and statuses.
inline constexpr std::string_view kCommandConversationTurn = "CONVERSATION_TURN";
inline constexpr std::string_view kCommandPending = "PENDING";
inline constexpr std::string_view kCommandDispatched = "DISPATCHED";
inline constexpr std::string_view kCommandAcknowledged = "ACKNOWLEDGED";
// The longest command status, 15 of the 20 characters its column holds.
inline constexpr std::string_view kCommandPauseRequested = "PAUSE_REQUESTED";
inline constexpr std::string_view kCommandPaused = "PAUSED";
inline constexpr std::string_view kCommandCancelled = "CANCELLED";
inline constexpr std::string_view kCommandCompleted = "COMPLETED";
inline constexpr std::string_view kCommandFailed = "FAILED";

// Creator words.
inline constexpr std::string_view kCreatorAdmin = "admin";
inline constexpr std::string_view kCreatorWechatBot = "wechat-bot";
inline constexpr std::string_view kCreatorRemoteAgent = "remote-agent";
inline constexpr std::string_view kCreatorSystem = "system";

inline constexpr std::string_view kTaskCancelledText = "任务已取消";

struct Agent : db::MODEL {
    std::string AgentKey;
    std::string Name;
    std::string RegistrationTokenHash;
    std::string TokenHash;
    std::string WorkspaceRoot;
    std::string CodexCommand;
    std::vector<std::string> CodexArgs;
    std::string ClaudeCommand;
    std::vector<std::string> ClaudeArgs;
    // Starts at 0 in a fresh record, whereas the column default is 25; the next member likewise
    // starts at 0 against a default of 40.
    int64_t PollWaitSeconds = 0;
    int64_t RequestTimeoutSeconds = 0;
    std::string LogFile;
    std::string IPAddress;
    std::string Hostname;
    std::string OperatingSystem;
    std::string Architecture;
    std::string CPUInfo;
    double CPUUsage = 0;
    int64_t MemoryTotal = 0;
    int64_t MemoryUsed = 0;
    std::string CodexVersion;
    std::string AgentVersion;
    std::string Status;
    // 0 means that the agent has no current message.
    int64_t CurrentMessageID = 0;
    int64_t LastSeenAt = 0;
    static const db::Table<Agent>& table();
};

struct Heartbeat : db::MODEL {
    int64_t AgentID = 0;
    std::string Status;
    double CPUUsage = 0;
    int64_t MemoryUsed = 0;
    int64_t OccurredAt = 0;
    static const db::Table<Heartbeat>& table();
};

// Pinned and PinnedAt are separate columns and nothing in the struct keeps them in step, so code
// that changes one has to see to the other. The same holds for ControlMode and the three Wechat
// members.
struct Conversation : db::MODEL {
    int64_t AgentID = 0;
    std::string Title;
    std::string CLIType;
    std::string PermissionMode;
    std::string WorkingDirectory;
    std::string Status;
    bool Pinned = false;
    int64_t PinnedAt = 0;
    int64_t LastMessageAt = 0;
    std::string ControlMode;
    int64_t WechatBotID = 0;
    std::string WechatUserID;
    int64_t WechatTakeoverAt = 0;
    static const db::Table<Conversation>& table();
};

struct Message : db::MODEL {
    int64_t ConversationID = 0;
    int64_t AgentID = 0;
    // Position within the conversation, not across the table.
    int64_t Sequence = 0;
    std::string Role;
    std::string Status;
    std::string Content;
    std::string ErrorMessage;
    static const db::Table<Message>& table();
};

// Sequence, not the row's id, gives the place of a piece within its message.
struct MessageChunk : db::MODEL {
    int64_t MessageID = 0;
    int64_t Sequence = 0;
    std::string Content;
    static const db::Table<MessageChunk>& table();
};

// The status of a command and those of its two messages are stored separately, in partly different
// words.
struct Command : db::MODEL {
    int64_t AgentID = 0;
    int64_t ConversationID = 0;
    int64_t UserMessageID = 0;
    int64_t AssistantMessageID = 0;
    std::string Type;
    std::string Payload;
    std::string Status;
    int64_t Attempt = 0;
    int64_t DispatchedAt = 0;
    int64_t AcknowledgedAt = 0;
    static const db::Table<Command>& table();
};

// Trims and upper-cases; "AUTO_EDIT" stays, anything else is "FULL_ACCESS".
std::string NormalizePermissionMode(std::string_view mode);

// The six tables, in migration order.
void registerRemoteAgentTables();

}  // namespace dv::remoteagent
