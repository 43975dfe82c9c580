/*
 * Declares how the remote agent's request bodies and parameters are read: each fields() binds wire
 * names to members and states which ids are required. Every table is a function-local static,
 * built on the first call and then shared by reference. An id marked required is refused with its
 * message, while an id with only As::Id, or a field with no options, may be absent. The rules
 * cover both the administration's requests and those of the agents themselves.
 */
#include "app/apps/remote-agent/model/request/remote_agent_requests.h"

namespace dv::remoteagent {

using api::As;
using api::Fields;

namespace {
// The identifiers a request cannot go without, refused before anything is read.
constexpr api::FieldOpt kAgentId{.as = As::Id, .required = true, .message = "Agent ID 不能为空"};
// Shared by the pin, rename, delete and send requests, so a change of its text reaches all four.
constexpr api::FieldOpt kConversationId{.as = As::Id, .required = true, .message = "会话 ID 不能为空"};
// Shared by the chunk upload and the message result.
constexpr api::FieldOpt kMessageId{.as = As::Id, .required = true, .message = "消息 ID 不能为空"};
}  // namespace

// Only currentMessageId is read as an id, and it is not required, so an agent without a current
// message can leave it out.
const Fields<RegisterRequest>& RegisterRequest::fields() {
    using R = RegisterRequest;
    static const auto f = Fields<R>()
                              .field(&R::agentKey, "agentKey")
                              .field(&R::hostname, "hostname")
                              .field(&R::operatingSystem, "operatingSystem")
                              .field(&R::architecture, "architecture")
                              .field(&R::cpuInfo, "cpuInfo")
                              .field(&R::memoryTotal, "memoryTotal")
                              .field(&R::codexVersion, "codexVersion")
                              .field(&R::agentVersion, "agentVersion")
                              .field(&R::currentMessageId, "currentMessageId", {.as = As::Id});
    return f;
}

// memoryTotal is not among these fields, as it comes with registration. Neither is an agent id or
// key, so the agent has to be identified by other means than this body.
const Fields<HeartbeatRequest>& HeartbeatRequest::fields() {
    using R = HeartbeatRequest;
    static const auto f = Fields<R>()
                              .field(&R::cpuUsage, "cpuUsage")
                              .field(&R::memoryUsed, "memoryUsed")
                              .field(&R::codexVersion, "codexVersion")
                              .field(&R::busy, "busy");
    return f;
}

// id is optional here, unlike in the status and delete requests, so a save without one passes
// these rules. The agent's status, token digests and measured values have no entry, so this
// request does not carry them.
const Fields<AgentSaveRequest>& AgentSaveRequest::fields() {
    using R = AgentSaveRequest;
    static const auto f = Fields<R>()
                              .field(&R::id, "id", {.as = As::Id})
                              .field(&R::agentKey, "agentKey")
                              .field(&R::name, "name")
                              .field(&R::workspaceRoot, "workspaceRoot")
                              .field(&R::codexCommand, "codexCommand")
                              .field(&R::codexArgs, "codexArgs")
                              .field(&R::claudeCommand, "claudeCommand")
                              .field(&R::claudeArgs, "claudeArgs")
                              .field(&R::pollWaitSeconds, "pollWaitSeconds")
                              .field(&R::requestTimeoutSeconds, "requestTimeoutSeconds")
                              .field(&R::logFile, "logFile");
    return f;
}

// id is refused when missing, but enabled has no such rule, so leaving it out is no error at this
// stage.
const Fields<AgentStatusRequest>& AgentStatusRequest::fields() {
    using R = AgentStatusRequest;
    static const auto f = Fields<R>().field(&R::id, "id", kAgentId).field(&R::enabled, "enabled");
    return f;
}

const Fields<AgentDeleteRequest>& AgentDeleteRequest::fields() {
    static const auto f = Fields<AgentDeleteRequest>().field(&AgentDeleteRequest::id, "id", kAgentId);
    return f;
}

// embed takes in the fields of PageInfo beside the two filters, so paging is declared in one place
// for this request and ConversationPageParams.
const Fields<AgentPageParams>& AgentPageParams::fields() {
    using R = AgentPageParams;
    static const auto f =
        Fields<R>().embed(&R::PageInfo).field(&R::keyword, "keyword").field(&R::status, "status");
    return f;
}

// The IDs that an operation refuses first, before it looks anything up or
// authenticates the agent, are refused by the records' rules.
const Fields<ConversationCreateRequest>& ConversationCreateRequest::fields() {
    using R = ConversationCreateRequest;
    // Only agentId is required. Nothing here checks cliType or permissionMode against the known
    // words.
    static const auto f = Fields<R>()
                              .field(&R::agentId, "agentId", kAgentId)
                              .field(&R::title, "title")
                              .field(&R::cliType, "cliType")
                              .field(&R::permissionMode, "permissionMode")
                              .field(&R::workingDirectory, "workingDirectory");
    return f;
}

const Fields<ConversationPageParams>& ConversationPageParams::fields() {
    using R = ConversationPageParams;
    static const auto f = Fields<R>().embed(&R::PageInfo).field(&R::agentId, "agentId", {.as = As::Id});
    return f;
}

const Fields<ConversationPinRequest>& ConversationPinRequest::fields() {
    using R = ConversationPinRequest;
    static const auto f = Fields<R>().field(&R::id, "id", kConversationId).field(&R::pinned, "pinned");
    return f;
}

const Fields<ConversationRenameRequest>& ConversationRenameRequest::fields() {
    using R = ConversationRenameRequest;
    static const auto f = Fields<R>().field(&R::id, "id", kConversationId).field(&R::title, "title");
    return f;
}

const Fields<ConversationDeleteRequest>& ConversationDeleteRequest::fields() {
    static const auto f =
        Fields<ConversationDeleteRequest>().field(&ConversationDeleteRequest::id, "id", kConversationId);
    return f;
}

const Fields<SendMessageRequest>& SendMessageRequest::fields() {
    using R = SendMessageRequest;
    static const auto f =
        Fields<R>().field(&R::conversationId, "conversationId", kConversationId).field(&R::content, "content");
    return f;
}

const Fields<ConversationTaskRequest>& ConversationTaskRequest::fields() {
    static const auto f = Fields<ConversationTaskRequest>().field(
        &ConversationTaskRequest::messageId, "messageId", {.as = As::Id, .required = true, .message = "任务消息 ID 不能为空"});
    return f;
}

// Neither id is required here, unlike in the pin, rename and delete requests, so a request without
// them gets past these rules.
const Fields<ConversationTakeoverRequest>& ConversationTakeoverRequest::fields() {
    using R = ConversationTakeoverRequest;
    static const auto f = Fields<R>()
                              .field(&R::id, "id", {.as = As::Id})
                              .field(&R::botId, "botId", {.as = As::Id})
                              .field(&R::userId, "userId");
    return f;
}

const Fields<MessageStreamParams>& MessageStreamParams::fields() {
    using R = MessageStreamParams;
    static const auto f =
        Fields<R>().field(&R::messageId, "messageId", {.as = As::Id}).field(&R::afterSequence, "afterSequence");
    return f;
}

// The two names match the sequence and content columns of MessageChunk, whose sequence is unique
// within a message.
const Fields<MessageChunkEntry>& MessageChunkEntry::fields() {
    using R = MessageChunkEntry;
    static const auto f = Fields<R>().field(&R::sequence, "sequence").field(&R::content, "content");
    return f;
}

// One messageId stands for the whole upload, so a request cannot mix chunks of different messages.
const Fields<MessageChunkUploadRequest>& MessageChunkUploadRequest::fields() {
    using R = MessageChunkUploadRequest;
    static const auto f =
        Fields<R>()
            .field(&R::messageId, "messageId", kMessageId)
            .field(&R::chunks, "chunks");
    return f;
}

// success, paused and cancelled are three independent flags. The rules accept any mix, such as
// success and cancelled both true, so the order in which the reader tests them decides the
// outcome.
const Fields<MessageResultRequest>& MessageResultRequest::fields() {
    using R = MessageResultRequest;
    static const auto f =
        Fields<R>()
            .field(&R::messageId, "messageId", kMessageId)
            .field(&R::success, "success")
            .field(&R::paused, "paused")
            .field(&R::cancelled, "cancelled")
            .field(&R::content, "content")
            .field(&R::errorMessage, "errorMessage");
    return f;
}

const Fields<AcknowledgeCommandParams>& AcknowledgeCommandParams::fields() {
    using R = AcknowledgeCommandParams;
    // The member is CommandID but the wire name is commandId; callers depend on the latter.
    static const auto f = Fields<R>().field(
        &R::CommandID, "commandId", {.as = As::Id, .required = true, .message = "命令 ID 不能为空"});
    return f;
}

}  // namespace dv::remoteagent
