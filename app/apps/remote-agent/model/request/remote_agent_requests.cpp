#include "app/apps/remote-agent/model/request/remote_agent_requests.h"

#include "app/ai/model/request/ai_requests.h"
#include "core/api/json.h"
#include "core/error.h"

namespace dv::remoteagent {

namespace {
using api::readId;

using api::requireObject;

void readTexts(const nlohmann::json& j, std::string_view key, std::vector<std::string>& out) {
    const auto* v = api::findKey(j, key);
    if (!v || v->is_null()) return;
    if (!v->is_array()) throw Error("expected a list of texts");
    out.clear();
    for (const auto& e : *v) {
        if (!e.is_string()) throw Error("expected a list of texts");
        out.push_back(e.get<std::string>());
    }
}
}  // namespace

void from_json(const nlohmann::json& j, RegisterRequest& r) {
    requireObject(j);
    api::read(j, "agentKey", r.agentKey);
    api::read(j, "hostname", r.hostname);
    api::read(j, "operatingSystem", r.operatingSystem);
    api::read(j, "architecture", r.architecture);
    api::read(j, "cpuInfo", r.cpuInfo);
    api::read(j, "memoryTotal", r.memoryTotal);
    api::read(j, "codexVersion", r.codexVersion);
    api::read(j, "agentVersion", r.agentVersion);
    readId(j, "currentMessageId", r.currentMessageId);
}

void from_json(const nlohmann::json& j, HeartbeatRequest& r) {
    requireObject(j);
    api::read(j, "cpuUsage", r.cpuUsage);
    api::read(j, "memoryUsed", r.memoryUsed);
    api::read(j, "codexVersion", r.codexVersion);
    api::read(j, "busy", r.busy);
}

void from_json(const nlohmann::json& j, AgentSaveRequest& r) {
    requireObject(j);
    readId(j, "id", r.id);
    api::read(j, "agentKey", r.agentKey);
    api::read(j, "name", r.name);
    api::read(j, "workspaceRoot", r.workspaceRoot);
    api::read(j, "codexCommand", r.codexCommand);
    readTexts(j, "codexArgs", r.codexArgs);
    api::read(j, "claudeCommand", r.claudeCommand);
    readTexts(j, "claudeArgs", r.claudeArgs);
    api::read(j, "pollWaitSeconds", r.pollWaitSeconds);
    api::read(j, "requestTimeoutSeconds", r.requestTimeoutSeconds);
    api::read(j, "logFile", r.logFile);
}

void from_json(const nlohmann::json& j, AgentStatusRequest& r) {
    requireObject(j);
    readId(j, "id", r.id);
    api::read(j, "enabled", r.enabled);
}

void from_json(const nlohmann::json& j, AgentDeleteRequest& r) {
    requireObject(j);
    readId(j, "id", r.id);
}

void from_json(const nlohmann::json& j, AgentPageParams& r) {
    requireObject(j);
    db::from_json(j, r.PageInfo);
    api::read(j, "keyword", r.keyword);
    api::read(j, "status", r.status);
}

void from_json(const nlohmann::json& j, ConversationCreateRequest& r) {
    requireObject(j);
    readId(j, "agentId", r.agentId);
    api::read(j, "title", r.title);
    api::read(j, "cliType", r.cliType);
    api::read(j, "permissionMode", r.permissionMode);
    api::read(j, "workingDirectory", r.workingDirectory);
}

void from_json(const nlohmann::json& j, ConversationPageParams& r) {
    requireObject(j);
    db::from_json(j, r.PageInfo);
    readId(j, "agentId", r.agentId);
}

void from_json(const nlohmann::json& j, ConversationPinRequest& r) {
    requireObject(j);
    readId(j, "id", r.id);
    api::read(j, "pinned", r.pinned);
}

void from_json(const nlohmann::json& j, ConversationRenameRequest& r) {
    requireObject(j);
    readId(j, "id", r.id);
    api::read(j, "title", r.title);
}

void from_json(const nlohmann::json& j, ConversationDeleteRequest& r) {
    requireObject(j);
    readId(j, "id", r.id);
}

void from_json(const nlohmann::json& j, SendMessageRequest& r) {
    requireObject(j);
    readId(j, "conversationId", r.conversationId);
    api::read(j, "content", r.content);
}

void from_json(const nlohmann::json& j, ConversationTaskRequest& r) {
    requireObject(j);
    readId(j, "messageId", r.messageId);
}

void from_json(const nlohmann::json& j, ConversationTakeoverRequest& r) {
    requireObject(j);
    readId(j, "id", r.id);
    readId(j, "botId", r.botId);
    api::read(j, "userId", r.userId);
}

void from_json(const nlohmann::json& j, MessageStreamParams& r) {
    requireObject(j);
    readId(j, "messageId", r.messageId);
    api::read(j, "afterSequence", r.afterSequence);
}

void from_json(const nlohmann::json& j, MessageChunkUploadRequest& r) {
    requireObject(j);
    readId(j, "messageId", r.messageId);
    const auto* chunks = api::findKey(j, "chunks");
    if (!chunks || chunks->is_null()) return;
    if (!chunks->is_array()) throw Error("expected a list of chunks");
    for (const auto& c : *chunks) {
        requireObject(c);
        MessageChunkEntry e;
        api::read(c, "sequence", e.sequence);
        api::read(c, "content", e.content);
        r.chunks.push_back(std::move(e));
    }
}

void from_json(const nlohmann::json& j, MessageResultRequest& r) {
    requireObject(j);
    readId(j, "messageId", r.messageId);
    api::read(j, "success", r.success);
    api::read(j, "paused", r.paused);
    api::read(j, "cancelled", r.cancelled);
    api::read(j, "content", r.content);
    api::read(j, "errorMessage", r.errorMessage);
}

int64_t readCommandId(const nlohmann::json& j) {
    requireObject(j);
    int64_t id = 0;
    readId(j, "commandId", id);
    return id;
}

}  // namespace dv::remoteagent
