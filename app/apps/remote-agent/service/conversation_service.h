#pragma once
// Conversations of the remote agent and their turns.
#include <chrono>
#include <cstdint>
#include <vector>
#include <string_view>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/apps/remote-agent/model/remote_agent_models.h"
#include "app/apps/remote-agent/model/request/remote_agent_requests.h"
#include "app/apps/remote-agent/model/response/remote_agent_responses.h"
#include "app/apps/remote-agent/service/agent_service.h"
#include "app/apps/remote-agent/service/command_waits.h"
#include "app/apps/remote-agent/service/conversation_repository.h"
#include "app/apps/remote-agent/service/wait_reads.h"
#include "core/db/page.h"

namespace dv::remoteagent {

// Sends a takeover reply or notice to a WeChat contact, within the
// deadline; throws on failure.
inline constexpr std::chrono::seconds kTakeoverSendTimeout{20};
using TakeoverSender = std::function<void(std::chrono::steady_clock::time_point deadline, int64_t botId,
                                          const std::string& userId, const std::string& text)>;

// The whole prompt of a turn: a fixed header, as much of the completed
// history as fits in 256 KiB (newest first), and the new content whole.
std::string buildConversationPrompt(const std::vector<Message>& messages, const std::string& content);

// The parked polls of a process claim together once per interval (the
// turns of other instances, the leases that ran out); a turn queued in this
// process wakes its agent's polls at once.
inline constexpr std::chrono::milliseconds kClaimInterval{250};

// COMPLETED, FAILED, PAUSED or CANCELLED: a message stream ends there.
bool isFinalMessageStatus(std::string_view status);

// The stored settings a turn runs with: CLI type, working directory and
// permission mode; throws the error that stops the turn.
void validateConversationExecution(const Conversation& conversation);

class ConversationService {
public:
    using Clock = std::function<int64_t()>;  // Unix milliseconds

    ConversationService(std::shared_ptr<AgentService> agents, Clock clock = nullptr,
                        std::chrono::milliseconds claimInterval = kClaimInterval);

    // ---- administration; each throws dv::Error with the message shown
    // A 0 agent or conversation ID in a body record, here and in Send and the
    // task controls, is refused by the record's rules.
    Conversation Create(const ConversationCreateRequest& request);
    db::PageResult<Conversation> Page(const std::optional<ConversationPageParams>& filter);
    ConversationDetail Get(int64_t id);
    Conversation Pin(const ConversationPinRequest& request);
    Conversation Rename(const ConversationRenameRequest& request);
    bool Delete(const ConversationDeleteRequest& request);

    // ---- turns
    SendMessageResult Send(const SendMessageRequest& request);
    // A new turn from `source` ("WEB" or "WECHAT"); the content as given.
    SendMessageResult send(int64_t conversationId, const std::string& content, std::string_view source);

    // ---- agent protocol (the body records' rules refuse a 0 command or
    // message ID before these run, as the first check)
    // The poll's first claim; when it found nothing, `wait` is the poll
    // parked for the rest of its wait.
    struct PollStart {
        std::optional<CommandDispatch> dispatch;
        std::shared_ptr<CommandWait> wait;
    };
    PollStart NextCommand(const NextCommandParams& params);
    CommandWaits& commandWaits() { return *waits_; }
    // The agent service's token-change hook: the agent's parked polls whose
    // token stopped working end with its refusal. A failed read leaves them
    // parked; their claims are refused all the same.
    void endStalePolls(int64_t agentId);
    bool Acknowledge(const AcknowledgeCommandParams& params);
    CommandControlStatus CommandStatus(const CommandStatusParams& params);
    bool AppendChunks(const MessageChunkUploadParams& params);
    bool Complete(const MessageResultParams& params);

    // ---- pause, resume, cancel
    Message Pause(const ConversationTaskRequest& request);
    Message Resume(const ConversationTaskRequest& request);
    Message Cancel(const ConversationTaskRequest& request);

    // One poll of a message-output stream.
    MessageStreamEvent Stream(int64_t messageId, int64_t afterSequence);
    // Where waiting polls' first claims and the open streams' polls read.
    WaitReads& waitReads() { return waitReads_; }

    // ---- WeChat takeover
    // Hands the conversation to a contact who wrote to an online bot within
    // the last 24 hours; again on the same conversation it renews the start
    // or moves to the new contact.
    Conversation StartTakeover(const ConversationTakeoverRequest& request);
    // Back to WEB mode (also when it was there already).
    Conversation StopTakeover(const ConversationTakeoverRequest& request);
    // The bot runtime's inbound hook, on the bot's long-poll task: the text
    // of a held contact becomes a turn; while the agent is offline it is
    // recorded and answered with the offline notice instead. Any other
    // refusal is thrown back to the bot, which logs it.
    void HandleWechatInbound(int64_t botId, const std::string& userId, const std::string& text);
    // The bot service's outbound hook, on the sending request's thread:
    // text an administrator or the webhook sent to a held contact is
    // recorded in the conversation. No turn.
    void HandleWechatOutbound(int64_t botId, const std::string& userId, const std::string& text);

    // Installed once before start-up ends; read without a lock afterwards.
    void SetTakeoverSender(TakeoverSender sender) { takeoverSender_ = std::move(sender); }

    ConversationRepository& repository() { return *repository_; }

    // The agent service's status-change hook, on the publishing thread: an
    // agent that went offline has each of its held contacts told so, oldest
    // takeover first, one send after the other.
    void handleAgentStatusChange(const Agent& agent, const std::string& previousStatus);
    // Sends the offline notice to the conversation's contact and records it
    // once delivered; failures are logged.
    void notifyAgentOffline(const Agent& agent, const Conversation& conversation);

private:
    std::shared_ptr<AgentService> agents_;
    std::shared_ptr<ConversationRepository> repository_ = std::make_shared<ConversationRepository>();
    Clock clock_;
    TakeoverSender takeoverSender_;
    std::unique_ptr<CommandWaits> waits_;
    // The claim of that command for a poll with that token digest and the
    // dispatch made of it; TokenRefused when the digest no longer holds.
    std::optional<CommandDispatch> dispatchClaimed(int64_t commandId, const std::string& tokenHash,
                                                   int64_t leaseCutoff, int64_t now);

    // After a release by pause, cancel or result: an agent that went silent
    // while it held the turn is timed out again from its last sign of life.
    void rearmLiveness(int64_t agentId);

    // Last: its reads use the members above, so it waits for them first.
    WaitReads waitReads_;
};

}  // namespace dv::remoteagent
