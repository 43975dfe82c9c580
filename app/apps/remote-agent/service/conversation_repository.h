#pragma once
// Conversations and their messages over the ORM on the global handle.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/apps/remote-agent/model/remote_agent_models.h"
#include "app/apps/remote-agent/model/request/remote_agent_requests.h"
#include "app/apps/wechat-bot/model/wechat_bot_models.h"
#include "core/db/page.h"
#include "toolkit/race_seam.h"

namespace dv::remoteagent {

// Turn sources.
inline constexpr std::string_view kSourceWeb = "WEB";
inline constexpr std::string_view kSourceWechat = "WECHAT";

// The control-mode refusals of a turn from `source`.
void checkControlMode(const Conversation& conversation, std::string_view source);

// A claimable command: whose, which, and its age for the oldest-first order.
struct CommandCandidate {
    int64_t agentId = 0;
    int64_t commandId = 0;
    int64_t createdAt = 0;
};

// Transactions that take several rows of a turn take them in one order:
// conversation, message, command, agent last. A result, pause or cancel
// starts from the message and takes the conversation after it only while
// its agent holds the turn, when no delete gets past its check; what is left
// (a late result on a released turn) is a deadlock victim run again.
class ConversationRepository {
public:
    // Inserts it, then takes its agent's row: an agent deleted before that
    // leaves no conversation behind (db::RecordNotFound).
    void Create(Conversation& conversation);
    // By primary key; throws db::RecordNotFound.
    Conversation Get(int64_t id);
    // All of its messages, by sequence.
    std::vector<Message> Messages(int64_t conversationId);
    // The conversation of a message of any role.
    Conversation ConversationByMessage(int64_t messageId);
    db::PageResult<Conversation> Page(const ConversationPageParams& filter);
    void UpdatePin(int64_t id, bool pinned, int64_t pinnedAt, int64_t now);
    void UpdateTitle(int64_t id, const std::string& title, int64_t now);
    // The conversation with its messages, chunks and commands, for real, in
    // one transaction; refused while its agent works on it.
    void Delete(int64_t id);

    // ---- turns (every transaction touches only the database, so that a
    // deadlock victim may run again)

    // The three rows of a new turn, with the agent guard; the two messages
    // get their sequences. Returns the agent row as the guard left it where
    // the guard's update can answer it (not on MySQL/MariaDB).
    std::optional<Agent> CreateTurn(const Conversation& conversation, std::string_view source, Message& user,
                                    Message& assistant, Command& command, int64_t now);
    // The ID of the agent's oldest claimable command, or 0; a read without a
    // transaction, kept prepared on its connection (every poll runs it as it
    // comes in, nearly always to find nothing).
    int64_t ClaimCandidate(int64_t agentId, int64_t leaseCutoff);
    // The claimable commands of every agent: the one read of a claim tick
    // for all the parked polls of the process, kept prepared.
    std::vector<CommandCandidate> ClaimCandidates(int64_t leaseCutoff);
    // That command, now dispatched to a poll whose token digest is still its
    // agent's and the agent not disabled: the claim's conditional update
    // requires it, so a token replaced before the claim ran never gets the
    // command. No command: another poll took it first, or (`tokenStale`) the
    // digest no longer holds.
    struct ClaimResult {
        std::optional<Command> command;
        bool tokenStale = false;
    };
    ClaimResult Claim(int64_t commandId, const std::string& tokenHash, int64_t leaseCutoff, int64_t now);
    // "会话命令当前无法确认" unless the command was DISPATCHED to the agent.
    void Acknowledge(int64_t agentId, int64_t commandId, int64_t now);
    std::string CommandStatus(int64_t agentId, int64_t commandId);
    int64_t NextChunkSequence(int64_t messageId);
    void AppendChunks(int64_t agentId, int64_t messageId, std::vector<MessageChunk>& chunks, int64_t now);
    // The status the result gave the turn, or "" when it changed nothing;
    // `released` tells whether the agent was let go.
    struct ResultOutcome {
        std::string status;
        bool released = false;
    };
    ResultOutcome Complete(int64_t agentId, int64_t messageId, bool success, bool paused, bool cancelled,
                           const std::string& content, const std::string& errorMessage, int64_t now);
    // Pause, resume and cancel; each answers the assistant message after it
    // and whether the agent was released.
    struct TaskChange {
        Message message;
        bool released = false;
        int64_t agentId = 0;
    };
    TaskChange Pause(int64_t messageId, int64_t now);
    TaskChange Resume(int64_t messageId, int64_t now);
    TaskChange Cancel(int64_t messageId, int64_t now);
    // The message (any role) and its chunks after `afterSequence`, at most 200.
    struct StreamRead {
        Message message;
        std::vector<MessageChunk> chunks;
    };
    StreamRead StreamEvent(int64_t messageId, int64_t afterSequence);

    // ---- WeChat takeover

    // The WeChat bot's own rows, read when a takeover starts; both throw.
    wechat::Bot WechatBot(int64_t botId);
    wechat::Contact WechatContact(int64_t botId, const std::string& userId);
    // Hands the conversation to the contact, in one transaction: the
    // conversation row, then the contact's row, is locked, so two starts for
    // one contact on different conversations run one after the other and
    // the second sees the first. Throws the refusal.
    void SetTakeover(int64_t id, int64_t botId, const std::string& userId, int64_t now);
    // Back to WEB mode; refused while the agent answers a turn.
    void StopTakeover(int64_t id, int64_t now);
    // The agent's conversations in WECHAT mode, oldest takeover first.
    std::vector<Conversation> TakeoversByAgent(int64_t agentId);
    // The conversation that holds (bot, user), the lowest ID when several do.
    std::optional<Conversation> FindTakeover(int64_t botId, const std::string& userId);
    // Record a message against the takeover of `conversation` (a snapshot);
    // each writes nothing and answers false once that takeover has ended.
    bool AppendTakeoverInbound(const std::string& text, int64_t at, const Conversation& conversation);
    bool AppendTakeoverNotice(const std::string& text, std::string_view creator, int64_t at,
                              const Conversation& conversation);
    // Finds the takeover of (bot, user) first and records the text against
    // it; false when there is none.
    bool AppendTakeoverOutbound(int64_t botId, const std::string& userId, const std::string& text, int64_t at);

    // Named steps between this repository's and its service's checks and
    // writes, where a test holds a request.
    RaceSeam seam;

private:
    bool appendTakeoverMessage(const Conversation& snapshot, std::string_view creator, std::string_view role,
                               const std::string& text, int64_t at);
};

}  // namespace dv::remoteagent
