#pragma once
// Answer records of the agent protocol and the agent administration.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/apps/remote-agent/model/remote_agent_models.h"

namespace dv::remoteagent {

struct RegisterResult {
    int64_t agentId = 0;
    std::string agentToken;
    std::string status;
    int64_t heartbeatIntervalSeconds = 0;
};

struct HeartbeatResult {
    int64_t agentId = 0;
    std::string status;
    int64_t serverTime = 0;
};

struct AgentCredential {
    Agent agent;
    std::string registrationToken;
    std::string configYaml;
};

struct AgentDetail {
    Agent agent;
    std::vector<Heartbeat> heartbeats;
    std::vector<Conversation> conversations;
};

struct ConversationDetail {
    Conversation conversation;
    std::vector<Message> messages;
};

struct SendMessageResult {
    Message userMessage;
    Message assistantMessage;
};

struct CommandDispatch {
    int64_t CommandID = 0;
    int64_t ConversationID = 0;
    int64_t UserMessageID = 0;
    int64_t AssistantMessageID = 0;
    std::string Type;
    std::string CLIType;
    std::string PermissionMode;
    std::string WorkingDirectory;
    std::string Prompt;
    int64_t NextChunkSequence = 0;
};

struct CommandControlStatus {
    std::string status;
};

// One poll of a message-output stream; never sent whole.
struct MessageStreamEvent {
    std::vector<MessageChunk> chunks;
    Message message;
};

// Members in the order written in the .cpp (an answer's data keeps it); the
// plain forms, for callers that hold a nlohmann::json, are sorted by name.
void to_json(nlohmann::ordered_json& j, const RegisterResult& r);
void to_json(nlohmann::ordered_json& j, const HeartbeatResult& r);
void to_json(nlohmann::ordered_json& j, const AgentCredential& r);
void to_json(nlohmann::ordered_json& j, const AgentDetail& r);
void to_json(nlohmann::ordered_json& j, const ConversationDetail& r);
void to_json(nlohmann::ordered_json& j, const SendMessageResult& r);
void to_json(nlohmann::ordered_json& j, const CommandDispatch& r);
void to_json(nlohmann::ordered_json& j, const CommandControlStatus& r);
void to_json(nlohmann::json& j, const RegisterResult& r);
void to_json(nlohmann::json& j, const HeartbeatResult& r);
void to_json(nlohmann::json& j, const AgentCredential& r);
void to_json(nlohmann::json& j, const AgentDetail& r);
void to_json(nlohmann::json& j, const ConversationDetail& r);
void to_json(nlohmann::json& j, const SendMessageResult& r);
void to_json(nlohmann::json& j, const CommandDispatch& r);
void to_json(nlohmann::json& j, const CommandControlStatus& r);

}  // namespace dv::remoteagent
