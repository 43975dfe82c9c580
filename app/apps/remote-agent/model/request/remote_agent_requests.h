#pragma once
// Request records of the agent protocol and the agent administration.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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
    int64_t currentMessageId = 0;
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
};

struct HeartbeatParams {
    HeartbeatRequest Request;
    std::string AgentToken;
    std::string IPAddress;
};

struct AgentSaveRequest {
    int64_t id = 0;
    std::string agentKey;
    std::string name;
    std::string workspaceRoot;
    std::string codexCommand;
    std::vector<std::string> codexArgs;
    std::string claudeCommand;
    std::vector<std::string> claudeArgs;
    int64_t pollWaitSeconds = 0;
    int64_t requestTimeoutSeconds = 0;
    std::string logFile;
};

struct AgentCreateParams {
    AgentSaveRequest Request;
    std::string ControllerURL;
};

struct AgentRotateTokenParams {
    int64_t ID = 0;
    std::string ControllerURL;
};

struct AgentStatusRequest {
    int64_t id = 0;
    bool enabled = false;
};

struct AgentDeleteRequest {
    int64_t id = 0;
};

struct AgentPageParams {
    db::PageInfo PageInfo;
    std::string keyword;
    std::string status;
};

struct ConversationCreateRequest {
    int64_t agentId = 0;
    std::string title;
    std::string cliType;
    std::string permissionMode;
    std::string workingDirectory;
};

struct ConversationPageParams {
    db::PageInfo PageInfo;
    int64_t agentId = 0;
};

struct ConversationPinRequest {
    int64_t id = 0;
    bool pinned = false;
};

struct ConversationRenameRequest {
    int64_t id = 0;
    std::string title;
};

struct ConversationDeleteRequest {
    int64_t id = 0;
};

struct SendMessageRequest {
    int64_t conversationId = 0;
    std::string content;
};

struct ConversationTaskRequest {
    int64_t messageId = 0;
};

// A takeover names the conversation, the WeChat bot record and the contact;
// a stop uses only `id`.
struct ConversationTakeoverRequest {
    int64_t id = 0;
    int64_t botId = 0;
    std::string userId;
};

struct MessageStreamParams {
    int64_t messageId = 0;
    int64_t afterSequence = 0;
};

struct MessageChunkEntry {
    int64_t sequence = 0;
    std::string content;
};

struct MessageChunkUploadRequest {
    int64_t messageId = 0;
    std::vector<MessageChunkEntry> chunks;
};

struct MessageResultRequest {
    int64_t messageId = 0;
    bool success = false;
    bool paused = false;
    bool cancelled = false;
    std::string content;
    std::string errorMessage;
};

struct NextCommandParams {
    std::string AgentToken;
    int64_t WaitSeconds = 0;
};

struct AcknowledgeCommandParams {
    std::string AgentToken;
    int64_t CommandID = 0;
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

// Keys match without regard to letter case; an ID is a decimal text in
// quotes, and any value of the wrong type throws.
void from_json(const nlohmann::json& j, RegisterRequest& r);
void from_json(const nlohmann::json& j, HeartbeatRequest& r);
void from_json(const nlohmann::json& j, AgentSaveRequest& r);
void from_json(const nlohmann::json& j, AgentStatusRequest& r);
void from_json(const nlohmann::json& j, AgentDeleteRequest& r);
void from_json(const nlohmann::json& j, AgentPageParams& r);
void from_json(const nlohmann::json& j, ConversationCreateRequest& r);
void from_json(const nlohmann::json& j, ConversationPageParams& r);
void from_json(const nlohmann::json& j, ConversationPinRequest& r);
void from_json(const nlohmann::json& j, ConversationRenameRequest& r);
void from_json(const nlohmann::json& j, ConversationDeleteRequest& r);
void from_json(const nlohmann::json& j, SendMessageRequest& r);
void from_json(const nlohmann::json& j, ConversationTaskRequest& r);
void from_json(const nlohmann::json& j, ConversationTakeoverRequest& r);
void from_json(const nlohmann::json& j, MessageStreamParams& r);
void from_json(const nlohmann::json& j, MessageChunkUploadRequest& r);
void from_json(const nlohmann::json& j, MessageResultRequest& r);
// The acknowledgement body {"commandId"}; an absent key reads as 0, which the
// service refuses with its own message.
int64_t readCommandId(const nlohmann::json& j);

}  // namespace dv::remoteagent
