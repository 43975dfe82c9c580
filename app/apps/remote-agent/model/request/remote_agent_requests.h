/*
 * Carries what HTTP callers send into the remote agent's services. Two kinds of record work
 * together: a body with fields(), read from JSON through that table, and a wrapper that sets a
 * body or an ID beside values from elsewhere, such as an agent token or an IP address. The records
 * are plain data with zero, false or empty defaults and check nothing themselves; the trimming,
 * ranges and defaults of an agent's settings are applied later, by normalizeAgent.
 */
#pragma once
// Request records of the agent protocol and the agent administration. Each
// body declares its JSON form once (fields()): keys match without regard to
// letter case, an ID is a decimal text in quotes, and any value of the wrong
// type throws.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/api/json.h"
#include "core/db/page.h"

namespace dv::remoteagent {

struct RegisterRequest {
    std::string agentKey;
    std::string hostname;
    std::string operatingSystem;
    std::string architecture;
    std::string cpuInfo;
    int64_t memoryTotal = 0;
    std::string codexVersion;
    std::string agentVersion;
    // Zero stands for no message, as in the agent's row, where releasing a turn writes 0 to
    // current_message_id.
    int64_t currentMessageId = 0;

    static const api::Fields<RegisterRequest>& fields();
};

struct RegisterParams {
    RegisterRequest Request;
    std::string IPAddress;
    std::string BootstrapToken;  // "X-Agent-Registration-Token"
};

struct HeartbeatRequest {
    double cpuUsage = 0;
    int64_t memoryUsed = 0;
    std::string codexVersion;
    bool busy = false;

    static const api::Fields<HeartbeatRequest>& fields();
};

struct HeartbeatParams {
    HeartbeatRequest Request;
    // Kept out of the body. The repository finds the agent by a digest of the token
    // (FindByTokenHash), not by an ID the caller names.
    std::string AgentToken;
    std::string IPAddress;
};

struct AgentSaveRequest {
    int64_t id = 0;
    // Changeable only until the agent has registered: UpdateConfiguration takes a different key
    // just while the stored hostname is empty.
    std::string agentKey;
    std::string name;
    std::string workspaceRoot;
    std::string codexCommand;
    std::vector<std::string> codexArgs;
    std::string claudeCommand;
    std::vector<std::string> claudeArgs;
    // Kept as sent from 1 to 25; normalizeAgent turns any other value into 25.
    int64_t pollWaitSeconds = 0;
    int64_t requestTimeoutSeconds = 0;
    std::string logFile;

    static const api::Fields<AgentSaveRequest>& fields();
};

struct AgentCreateParams {
    AgentSaveRequest Request;
    // Not a setting of the agent: normalizeAgent never sees it, and credentialResult writes it
    // into the configuration file.
    std::string ControllerURL;
};

// UpdateRegistrationToken changes a token only while the agent is offline or disabled, and clears
// its current agent token with it.
struct AgentRotateTokenParams {
    int64_t ID = 0;
    std::string ControllerURL;
};

struct AgentStatusRequest {
    int64_t id = 0;
    bool enabled = false;

    static const api::Fields<AgentStatusRequest>& fields();
};

// The repository's Delete throws while the agent holds a current message; otherwise its
// conversations, messages, chunks, commands and heartbeats go with it.
struct AgentDeleteRequest {
    int64_t id = 0;

    static const api::Fields<AgentDeleteRequest>& fields();
};

struct AgentPageParams {
    db::PageInfo PageInfo;
    // Matched anywhere in the name, key, hostname or IP address; "%" and "_" act as wildcards, and
    // an empty keyword filters nothing.
    std::string keyword;
    // Compared for equality with the stored status; empty means every status.
    std::string status;

    static const api::Fields<AgentPageParams>& fields();
};

struct ConversationCreateRequest {
    int64_t agentId = 0;
    std::string title;
    std::string cliType;
    std::string permissionMode;
    std::string workingDirectory;

    static const api::Fields<ConversationCreateRequest>& fields();
};

struct ConversationPageParams {
    db::PageInfo PageInfo;
    int64_t agentId = 0;

    static const api::Fields<ConversationPageParams>& fields();
};

struct ConversationPinRequest {
    int64_t id = 0;
    // The wanted state rather than a flip, so sending the same request twice asks for the same
    // thing.
    bool pinned = false;

    static const api::Fields<ConversationPinRequest>& fields();
};

struct ConversationRenameRequest {
    int64_t id = 0;
    std::string title;

    static const api::Fields<ConversationRenameRequest>& fields();
};

struct ConversationDeleteRequest {
    int64_t id = 0;

    static const api::Fields<ConversationDeleteRequest>& fields();
};

struct SendMessageRequest {
    int64_t conversationId = 0;
    std::string content;

    static const api::Fields<SendMessageRequest>& fields();
};

struct ConversationTaskRequest {
    int64_t messageId = 0;

    static const api::Fields<ConversationTaskRequest>& fields();
};

// A takeover names the conversation, the WeChat bot record and the contact;
// a stop uses only `id`.
struct ConversationTakeoverRequest {
    int64_t id = 0;
    int64_t botId = 0;
    std::string userId;

    static const api::Fields<ConversationTakeoverRequest>& fields();
};

struct MessageStreamParams {
    int64_t messageId = 0;
    int64_t afterSequence = 0;

    static const api::Fields<MessageStreamParams>& fields();
};

struct MessageChunkEntry {
    int64_t sequence = 0;
    std::string content;

    static const api::Fields<MessageChunkEntry>& fields();
};

struct MessageChunkUploadRequest {
    int64_t messageId = 0;
    std::vector<MessageChunkEntry> chunks;

    static const api::Fields<MessageChunkUploadRequest>& fields();
};

struct MessageResultRequest {
    int64_t messageId = 0;
    // Three independent flags: the type does not stop a sender from setting several, so the reader
    // of the record has to decide which one counts first.
    bool success = false;
    bool paused = false;
    bool cancelled = false;
    std::string content;
    std::string errorMessage;

    static const api::Fields<MessageResultRequest>& fields();
};

// No fields(): unlike AcknowledgeCommandParams, this record is not read through a JSON table.
struct NextCommandParams {
    std::string AgentToken;
    int64_t WaitSeconds = 0;
};

// The body {"commandId"} with the agent token of the header.
struct AcknowledgeCommandParams {
    std::string AgentToken;
    int64_t CommandID = 0;

    static const api::Fields<AcknowledgeCommandParams>& fields();
};

struct CommandStatusParams {
    std::string AgentToken;
    int64_t CommandID = 0;
};

struct MessageChunkUploadParams {
    std::string AgentToken;
    MessageChunkUploadRequest Request;
};

struct MessageResultParams {
    std::string AgentToken;
    MessageResultRequest Request;
};

}  // namespace dv::remoteagent
