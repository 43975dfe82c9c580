#include "app/apps/remote-agent/service/conversation_repository.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include "toolkit/strings.h"
#include "core/db/db.h"
#include "core/db/prepared.h"
#include "core/error.h"

namespace dv::remoteagent {

namespace {
template <class T>
db::Query<T> hardDelete(db::Executor& ex) {
    return ex.query<T>().unscoped();
}
}  // namespace

void ConversationRepository::Create(Conversation& c) {
    db::GetDB().transaction([&](db::Tx& tx) {
        tx.create(c);
        // After the insert, as every transaction takes the agent last: an
        // agent delete under way waits for this or this for it, and it
        // removes what a create before it left.
        tx.lockById<Agent>(c.AgentID);
    });
}

Conversation ConversationRepository::Get(int64_t id) { return db::GetDB().getById<Conversation>(id); }

std::vector<Message> ConversationRepository::Messages(int64_t conversationId) {
    return db::GetDB().query<Message>().whereEq("conversation_id", conversationId).orderBy("sequence ASC").all();
}

Conversation ConversationRepository::ConversationByMessage(int64_t messageId) {
    auto message = db::GetDB().getById<Message>(messageId);
    return Get(message.ConversationID);
}

db::PageResult<Conversation> ConversationRepository::Page(const ConversationPageParams& filter) {
    return db::GetDB()
        .query<Conversation>()
        .where("agent_id = ?", filter.agentId)
        .orderBy("pinned DESC, pinned_at DESC, last_message_at DESC, created_at DESC")
        .page(filter.PageInfo);
}

void ConversationRepository::UpdatePin(int64_t id, bool pinned, int64_t pinnedAt, int64_t now) {
    db::GetDB().query<Conversation>().where("id = ?", id).update(
        {{"pinned", pinned}, {"pinned_at", pinnedAt}, {"updated_at", now}});
}

void ConversationRepository::UpdateTitle(int64_t id, const std::string& title, int64_t now) {
    db::GetDB().query<Conversation>().where("id = ?", id).update({{"title", title}, {"updated_at", now}});
}

void ConversationRepository::Delete(int64_t id) {
    db::GetDB().transaction([&](db::Tx& tx) {
        auto conversation = tx.lockById<Conversation>(id);
        auto holdsTurnHere = [&](const Agent& agent) {
            return agent.CurrentMessageID != 0 &&
                   tx.query<Message>().where("id = ? AND conversation_id = ?", agent.CurrentMessageID, id).exists();
        };
        // At once, before any turn's rows are waited for: a result of the
        // turn under way takes this conversation after its message.
        if (holdsTurnHere(tx.getById<Agent>(conversation.AgentID)))
            throw Error("Agent 正在响应时不能删除会话");
        seam.at("conversation-delete");
        // Then locked before they are judged, messages, commands, the agent:
        // a claim, pause, cancel or resume under way finishes first, and a
        // turn it gave the agent meanwhile is seen.
        tx.query<Message>().where("conversation_id = ?", id).forUpdate().select<int64_t>("id");
        for (const auto& cmd : tx.query<Command>().where("conversation_id = ?", id).forUpdate().all()) {
            if (cmd.Status == kCommandDispatched || cmd.Status == kCommandAcknowledged ||
                cmd.Status == kCommandPauseRequested)
                throw Error("Agent 正在响应时不能删除会话");
        }
        if (holdsTurnHere(tx.lockById<Agent>(conversation.AgentID))) throw Error("Agent 正在响应时不能删除会话");
        hardDelete<MessageChunk>(tx)
            .where("message_id IN (SELECT id FROM dv_remote_agent_message WHERE conversation_id = ?)", id)
            .remove();
        hardDelete<Command>(tx).where("conversation_id = ?", id).remove();
        hardDelete<Message>(tx).where("conversation_id = ?", id).remove();
        hardDelete<Conversation>(tx).where("id = ?", id).remove();
    });
}

}  // namespace dv::remoteagent

// ---- turns -------------------------------------------------------------------

namespace dv::remoteagent {

namespace {

// The agent of a turn is free again, unless it already let the turn go
// (registered again, or holds another one).
bool releaseAgent(db::Tx& tx, int64_t agentId, int64_t messageId, int64_t now) {
    return tx.query<Agent>()
               .where("id = ? AND current_message_id = ?", agentId, messageId)
               .update({{"status", kAgentOnline}, {"current_message_id", 0}, {"updated_at", now}}) > 0;
}

constexpr const char* kAgentNotFree = "Agent 不在线或正在处理其他消息";

// The agent guard: ONLINE with no current message becomes BUSY with this one.
db::Query<Agent> agentGuard(db::Tx& tx, int64_t agentId) {
    return tx.query<Agent>().where("id = ? AND status = ? AND current_message_id = 0", agentId, kAgentOnline);
}
std::vector<std::pair<std::string, db::Arg>> occupied(int64_t messageId, int64_t now) {
    return {{"status", kAgentBusy}, {"current_message_id", messageId}, {"updated_at", now}};
}

void occupyAgent(db::Tx& tx, int64_t agentId, int64_t messageId, int64_t now) {
    if (agentGuard(tx, agentId).update(occupied(messageId, now)) == 0) throw Error(kAgentNotFree);
}

// The guard, answering the agent row it wrote where the database can, so
// that the agent's event needs no read of its own.
std::optional<Agent> occupyAgentReturning(db::Tx& tx, int64_t agentId, int64_t messageId, int64_t now) {
    if (!db::canReturnUpdated(tx.dialect())) {
        occupyAgent(tx, agentId, messageId, now);
        return std::nullopt;
    }
    auto rows = agentGuard(tx, agentId).updateReturning(occupied(messageId, now));
    if (rows.empty()) throw Error(kAgentNotFree);
    return std::move(rows.front());
}

// How many of the conversation's commands are paused or pausing, and the
// highest sequence of its messages (0 without any).
std::pair<int64_t, int64_t> pausedTasksAndHighestSequence(db::Tx& tx, int64_t conversationId) {
    auto q = [&](std::string_view name) { return tx.quote(name); };
    std::string sql = "SELECT (SELECT COUNT(*) FROM " + q(Command::table().name()) +
                      " WHERE conversation_id = ? AND status IN (?, ?) AND deleted_at = 0), "
                      "(SELECT COALESCE(MAX(sequence), 0) FROM " + q(Message::table().name()) +
                      " WHERE conversation_id = ? AND deleted_at = 0)";
    auto rows = tx.raw<int64_t, int64_t>(sql, conversationId, kCommandPauseRequested, kCommandPaused, conversationId);
    if (rows.empty()) return {0, 0};
    return {std::get<0>(rows.front()), std::get<1>(rows.front())};
}

void touchConversation(db::Tx& tx, int64_t conversationId, int64_t now) {
    tx.query<Conversation>().where("id = ?", conversationId).update({{"last_message_at", now}, {"updated_at", now}});
}

std::string controlMode(const Conversation& c) { return c.ControlMode.empty() ? std::string(kControlWeb) : c.ControlMode; }

// The first `n` code points of a text.
std::string firstCharacters(std::string_view text, size_t n) {
    size_t i = 0;
    for (size_t count = 0; i < text.size() && count < n; ++count) {
        char32_t cp = 0;
        size_t len = toolkit::decodeUtf8(text, i, cp);
        i += len == 0 ? 1 : len;
    }
    return std::string(text.substr(0, i));
}

Message lockAssistant(db::Tx& tx, int64_t messageId) {
    return tx.query<Message>().where("id = ? AND role = ?", messageId, kRoleAssistant).forUpdate().first();
}

Command lockCommandOf(db::Tx& tx, int64_t messageId) {
    return tx.query<Command>().where("assistant_message_id = ?", messageId).orderBy("id").forUpdate().first();
}

}  // namespace

void checkControlMode(const Conversation& c, std::string_view source) {
    std::string mode = controlMode(c);
    if (source == kSourceWeb && mode == kControlWechat) throw Error("该会话已由微信 Bot 接管，Web 端已暂停控制");
    if (source == kSourceWechat && mode != kControlWechat) throw Error("该会话未开启微信接管");
}

std::optional<Agent> ConversationRepository::CreateTurn(const Conversation& read, std::string_view source,
                                                       Message& user, Message& assistant, Command& command,
                                                       int64_t now) {
    std::optional<Agent> agent;
    const std::string title = firstCharacters(toolkit::trimSpace(user.Content), 40);
    // The conversation's own change, as one update: its times, and on its
    // first message its title.
    const std::vector<std::pair<std::string, db::Arg>> touched = {
        {"last_message_at", now},
        {"updated_at", now},
        {"title", db::expr("CASE WHEN title = ? THEN ? ELSE title END", kNewConversationTitle, title)}};
    db::GetDB().transaction([&](db::Tx& tx) {
        const bool returning = db::canReturnUpdated(tx.dialect());
        // The row lock. Where an update can answer the row, the lock is that
        // change itself, a round trip less; a failed check below rolls it back.
        Conversation c;
        if (returning) {
            auto rows = tx.query<Conversation>().where("id = ?", read.ID).updateReturning(touched);
            if (rows.empty()) throw db::RecordNotFound();
            c = std::move(rows.front());
        } else {
            c = tx.lockById<Conversation>(read.ID);
        }
        seam.at("send-locked");
        if (c.AgentID != read.AgentID) throw Error("会话不属于当前 Agent");
        checkControlMode(c, source);
        // The paused-task check and the highest sequence in one round trip,
        // both read after the lock, as two statements would read them.
        auto [pausedTasks, highest] = pausedTasksAndHighestSequence(tx, c.ID);
        if (pausedTasks > 0) throw Error("该会话有暂停的任务，请先恢复或删除会话");
        user.Sequence = highest + 1;
        assistant.Sequence = highest + 2;
        agent = occupyAgentReturning(tx, c.AgentID, assistant.ID, now);
        // One statement for both rows: each round trip of the turn's
        // transaction is a wait for the database's core.
        std::vector<Message> turn{user, assistant};
        tx.createBatch(turn);
        user = std::move(turn[0]);
        assistant = std::move(turn[1]);
        tx.create(command);
        if (!returning) {
            std::vector<std::pair<std::string, db::Arg>> set = {{"last_message_at", now}, {"updated_at", now}};
            if (c.Title == kNewConversationTitle) set.emplace_back("title", title);
            tx.query<Conversation>().where("id = ?", c.ID).update(set);
        }
    });
    return agent;
}

// One fixed text, answered from the command index (agent, status,
// dispatched_at).
int64_t ConversationRepository::ClaimCandidate(int64_t agentId, int64_t leaseCutoff) {
    // The oldest is picked here rather than by ORDER BY ... LIMIT 1: no index
    // holds that order, and SQLite sorts through a temporary b-tree it opens
    // at every run, rows or not (some 100 KB allocated and freed four times a
    // second per waiting poll). An agent has at most a command or two that
    // qualify.
    db::Stmt st;
    st.append(
        "SELECT id, created_at FROM dv_remote_agent_command WHERE agent_id = ? AND deleted_at = 0 AND "
        "(status = ? OR (status = ? AND dispatched_at < ?))",
        {agentId, kCommandPending, kCommandDispatched, leaseCutoff});
    int64_t id = 0, createdAt = 0;
    db::fetchPrepared(db::GetDB(), st, 2, [&](const db::Row& r) {
        int64_t rowId = 0, rowCreatedAt = 0;
        db::detail::Field<int64_t>::fromText(rowId, r.at(0));
        db::detail::Field<int64_t>::fromText(rowCreatedAt, r.at(1));
        if (id == 0 || rowCreatedAt < createdAt || (rowCreatedAt == createdAt && rowId < id))
            id = rowId, createdAt = rowCreatedAt;
    });
    return id;
}

std::vector<CommandCandidate> ConversationRepository::ClaimCandidates(int64_t leaseCutoff) {
    db::Stmt st;
    st.append(
        "SELECT agent_id, id, created_at FROM dv_remote_agent_command WHERE deleted_at = 0 AND "
        "(status = ? OR (status = ? AND dispatched_at < ?))",
        {kCommandPending, kCommandDispatched, leaseCutoff});
    std::vector<CommandCandidate> out;
    db::fetchPrepared(db::GetDB(), st, 3, [&](const db::Row& r) {
        CommandCandidate c;
        db::detail::Field<int64_t>::fromText(c.agentId, r.at(0));
        db::detail::Field<int64_t>::fromText(c.commandId, r.at(1));
        db::detail::Field<int64_t>::fromText(c.createdAt, r.at(2));
        out.push_back(c);
    });
    return out;
}

ConversationRepository::ClaimResult ConversationRepository::Claim(int64_t commandId, const std::string& tokenHash,
                                                                  int64_t leaseCutoff, int64_t now) {
    ClaimResult result;
    db::GetDB().transaction([&](db::Tx& tx) {
        result = {};
        // Lock order: the message, then its command, then (shared, where the
        // database locks what an update's subquery reads) the agent, as
        // pause, cancel and a result take them. A command's message and agent
        // never change, so they are read without a lock.
        auto owners =
            tx.query<Command>().where("id = ?", commandId).select<int64_t, int64_t>("assistant_message_id, agent_id");
        if (owners.empty()) return;
        const auto [messageId, agentId] = owners.front();
        if (tx.query<Message>().where("id = ?", messageId).forUpdate().select<int64_t>("id").empty()) return;
        // The token's check is part of the update, not a read before it: a
        // registration, rotation, disable or delete that committed before
        // this statement began is seen by it.
        int64_t n = tx.query<Command>()
                        .where("id = ?", commandId)
                        .where("(status = ?) OR (status = ? AND dispatched_at < ?)", kCommandPending,
                               kCommandDispatched, leaseCutoff)
                        .where("EXISTS (SELECT 1 FROM dv_remote_agent a WHERE a.id = ? AND a.token_hash = ? AND "
                               "a.status <> ? AND a.deleted_at = 0)",
                               agentId, tokenHash, kAgentDisabled)
                        .update({{"status", kCommandDispatched},
                                 {"attempt", db::expr("attempt + 1")},
                                 {"dispatched_at", now},
                                 {"updated_at", now}});
        if (n == 0) {
            result.tokenStale = !tx.query<Agent>()
                                     .where("id = ? AND token_hash = ? AND status <> ?", agentId, tokenHash,
                                            kAgentDisabled)
                                     .exists();
            return;
        }
        Command c = tx.getById<Command>(commandId);
        tx.query<Message>().where("id = ?", c.AssistantMessageID).update(
            {{"status", kMessageStreaming}, {"updated_at", now}});
        result.command = std::move(c);
    });
    return result;
}

void ConversationRepository::Acknowledge(int64_t agentId, int64_t commandId, int64_t now) {
    int64_t n = db::GetDB()
                    .query<Command>()
                    .where("id = ? AND agent_id = ? AND status = ?", commandId, agentId, kCommandDispatched)
                    .update({{"status", kCommandAcknowledged}, {"acknowledged_at", now}, {"updated_at", now}});
    if (n == 0) throw Error("会话命令当前无法确认");
}

std::string ConversationRepository::CommandStatus(int64_t agentId, int64_t commandId) {
    return db::GetDB().query<Command>().where("id = ? AND agent_id = ?", commandId, agentId).first().Status;
}

int64_t ConversationRepository::NextChunkSequence(int64_t messageId) {
    auto top = db::GetDB().query<MessageChunk>().where("message_id = ?", messageId).select<int64_t>(
        "COALESCE(MAX(sequence), 0)");
    return (top.empty() ? 0 : std::get<0>(top.front())) + 1;
}

void ConversationRepository::AppendChunks(int64_t agentId, int64_t messageId, std::vector<MessageChunk>& chunks,
                                          int64_t now) {
    db::GetDB().transaction([&](db::Tx& tx) {
        // Locked like a result: a late upload never reopens a final message.
        auto msg = tx.query<Message>()
                       .where("id = ? AND agent_id = ? AND role = ?", messageId, agentId, kRoleAssistant)
                       .forUpdate()
                       .first();
        if (msg.Status != kMessageStreaming && msg.Status != kMessagePending)
            throw Error("助手消息已结束流式处理");
        std::vector<MessageChunk> rows = chunks;
        tx.insertOrIgnore(rows);
        std::string content;
        for (const auto& c : tx.query<MessageChunk>().where("message_id = ?", messageId).orderBy("sequence ASC").all()) {
            content += c.Content;
            if (content.size() > 1048576) throw Error("助手消息不能超过 1 MB");
        }
        tx.query<Message>().where("id = ?", messageId).update(
            {{"content", content}, {"status", kMessageStreaming}, {"updated_at", now}});
    });
}

ConversationRepository::ResultOutcome ConversationRepository::Complete(int64_t agentId, int64_t messageId,
                                                                       bool success, bool paused, bool cancelled,
                                                                       const std::string& content,
                                                                       const std::string& errorMessage, int64_t now) {
    ResultOutcome out;
    db::GetDB().transaction([&](db::Tx& tx) {
        out = {};
        auto msg = tx.query<Message>()
                       .where("id = ? AND agent_id = ? AND role = ?", messageId, agentId, kRoleAssistant)
                       .forUpdate()
                       .first();
        const std::string finalContent = content.empty() ? msg.Content : content;
        auto command = [&] {
            return tx.query<Command>().where("assistant_message_id = ? AND agent_id = ?", messageId, agentId);
        };
        if (msg.Status == kMessageCompleted || msg.Status == kMessageFailed) return;
        if (msg.Status == kMessageCancelled) {
            out.released = releaseAgent(tx, agentId, messageId, now);
            out.status = kMessageCancelled;
            return;
        }
        if (cancelled || msg.Status == kMessageCancelling) {
            tx.query<Message>().where("id = ?", messageId).update({{"status", kMessageCancelled},
                                                                   {"content", finalContent},
                                                                   {"error_message", kTaskCancelledText},
                                                                   {"updated_at", now}});
            command().update({{"status", kCommandCancelled}, {"updated_at", now}});
            touchConversation(tx, msg.ConversationID, now);
            out.released = releaseAgent(tx, agentId, messageId, now);
            out.status = kMessageCancelled;
            return;
        }
        if (paused || msg.Status == kMessagePausing) {
            if (msg.Status == kMessagePaused) return;
            if (msg.Status != kMessagePausing) throw Error("任务当前未请求暂停");
            tx.query<Message>().where("id = ?", messageId).update(
                {{"status", kMessagePaused}, {"content", finalContent}, {"error_message", ""}, {"updated_at", now}});
            if (command().where("status = ?", kCommandPauseRequested)
                    .update({{"status", kCommandPaused}, {"updated_at", now}}) == 0)
                throw Error("暂停请求状态已失效");
            out.released = releaseAgent(tx, agentId, messageId, now);
            out.status = kMessagePaused;
            return;
        }
        std::string status(success ? kMessageCompleted : kMessageFailed);
        tx.query<Message>().where("id = ?", messageId).update(
            {{"status", status}, {"content", finalContent}, {"error_message", errorMessage}, {"updated_at", now}});
        command().update({{"status", status}, {"updated_at", now}});
        touchConversation(tx, msg.ConversationID, now);
        out.released = releaseAgent(tx, agentId, messageId, now);
        out.status = status;
    });
    return out;
}

namespace {

// What pause, resume and cancel do with a turn: the assistant message's
// status decides first, then (pause and cancel) the command's.
enum class TaskAction { Pause, Resume, Cancel };

// The prologue on the message's status. A row with no statuses holds for
// every status the rows before it did not name.
enum class Prologue { Proceed, Unchanged, Refused };
struct MessageRule {
    TaskAction action;
    std::vector<std::string_view> statuses = {};
    Prologue outcome = Prologue::Proceed;
    const char* refusal = nullptr;
};
const std::vector<MessageRule>& messageRules() {
    using enum TaskAction;
    static const std::vector<MessageRule> rules = {
        {.action = Pause, .statuses = {kMessagePaused, kMessagePausing}, .outcome = Prologue::Unchanged},
        {.action = Pause,
         .statuses = {kMessageCompleted, kMessageFailed},
         .outcome = Prologue::Refused,
         .refusal = "已结束的任务不能暂停"},
        {.action = Pause, .outcome = Prologue::Proceed},
        {.action = Resume, .statuses = {kMessagePaused}, .outcome = Prologue::Proceed},
        {.action = Resume, .outcome = Prologue::Refused, .refusal = "仅已暂停的任务可以恢复"},
        {.action = Cancel, .statuses = {kMessageCancelled, kMessageCancelling}, .outcome = Prologue::Unchanged},
        {.action = Cancel,
         .statuses = {kMessageCompleted, kMessageFailed, kMessagePaused},
         .outcome = Prologue::Refused,
         .refusal = "已结束的任务不能取消"},
        {.action = Cancel, .outcome = Prologue::Proceed},
    };
    return rules;
}

// The step on the command's status, for pause and cancel. An empty
// `command` writes nothing and answers `message`; otherwise both rows get
// their new status (and the message `errorMessage` where one is given).
struct CommandRule {
    TaskAction action;
    std::vector<std::string_view> statuses = {};
    std::string_view command = {};
    std::string_view message = {};
    std::optional<std::string_view> errorMessage = {};
    bool release = false;  // the agent is let go
    bool touch = false;    // the conversation's times move
    const char* refusal = nullptr;
};
const std::vector<CommandRule>& commandRules() {
    using enum TaskAction;
    static const std::vector<CommandRule> rules = {
        {.action = Pause, .statuses = {kCommandPaused}, .message = kMessagePaused},
        {.action = Pause,
         .statuses = {kCommandPending, kCommandDispatched},
         .command = kCommandPaused,
         .message = kMessagePaused,
         .release = true},
        {.action = Pause, .statuses = {kCommandAcknowledged}, .command = kCommandPauseRequested, .message = kMessagePausing},
        {.action = Pause, .statuses = {kCommandPauseRequested}, .message = kMessagePausing},
        {.action = Pause, .refusal = "任务当前状态不能暂停"},
        {.action = Cancel,
         .statuses = {kCommandPending, kCommandDispatched},
         .command = kCommandCancelled,
         .message = kMessageCancelled,
         .errorMessage = kTaskCancelledText,
         .release = true,
         .touch = true},
        {.action = Cancel,
         .statuses = {kCommandAcknowledged},
         .command = kCommandCancelled,
         .message = kMessageCancelling,
         .errorMessage = "",
         .touch = true},
        {.action = Cancel, .refusal = "任务当前状态不能取消"},
    };
    return rules;
}

template <class Rule>
const Rule& ruleFor(const std::vector<Rule>& rules, TaskAction action, std::string_view status) {
    for (const auto& r : rules) {
        if (r.action != action) continue;
        if (r.statuses.empty() || std::find(r.statuses.begin(), r.statuses.end(), status) != r.statuses.end())
            return r;
    }
    throw std::logic_error("task rules end without a catch-all row");
}

// Locks the assistant message and applies the prologue; false when the
// message is answered as it is.
bool taskPrologue(db::Tx& tx, TaskAction action, int64_t messageId, Message& msg) {
    msg = lockAssistant(tx, messageId);
    const auto& rule = ruleFor(messageRules(), action, msg.Status);
    if (rule.outcome == Prologue::Refused) throw Error(rule.refusal);
    return rule.outcome == Prologue::Proceed;
}

// Pause or cancel, in one transaction.
ConversationRepository::TaskChange changeTask(TaskAction action, int64_t messageId, int64_t now) {
    ConversationRepository::TaskChange out;
    db::GetDB().transaction([&](db::Tx& tx) {
        out = {};
        Message msg;
        bool proceed = taskPrologue(tx, action, messageId, msg);
        out.message = msg;
        out.agentId = msg.AgentID;
        if (!proceed) return;
        auto cmd = lockCommandOf(tx, messageId);
        out.agentId = cmd.AgentID;
        const auto& rule = ruleFor(commandRules(), action, cmd.Status);
        if (rule.refusal) throw Error(rule.refusal);
        out.message.Status = std::string(rule.message);
        if (rule.command.empty()) return;
        tx.query<Command>().where("id = ?", cmd.ID).update({{"status", rule.command}, {"updated_at", now}});
        std::vector<std::pair<std::string, db::Arg>> written = {{"status", rule.message}};
        if (rule.errorMessage) {
            written.push_back({"error_message", *rule.errorMessage});
            out.message.ErrorMessage = std::string(*rule.errorMessage);
        }
        written.push_back({"updated_at", now});
        tx.query<Message>().where("id = ?", messageId).update(written);
        if (rule.touch) touchConversation(tx, msg.ConversationID, now);
        if (rule.release) out.released = releaseAgent(tx, cmd.AgentID, messageId, now);
    });
    out.message.UpdatedAt = now;
    return out;
}

}  // namespace

ConversationRepository::TaskChange ConversationRepository::Pause(int64_t messageId, int64_t now) {
    return changeTask(TaskAction::Pause, messageId, now);
}

ConversationRepository::TaskChange ConversationRepository::Cancel(int64_t messageId, int64_t now) {
    return changeTask(TaskAction::Cancel, messageId, now);
}

ConversationRepository::TaskChange ConversationRepository::Resume(int64_t messageId, int64_t now) {
    TaskChange out;
    db::GetDB().transaction([&](db::Tx& tx) {
        out = {};
        Message msg;
        taskPrologue(tx, TaskAction::Resume, messageId, msg);
        Command cmd;
        try {
            cmd = tx.query<Command>()
                      .where("assistant_message_id = ? AND status = ?", messageId, kCommandPaused)
                      .orderBy("id")
                      .forUpdate()
                      .first();
        } catch (const std::exception&) {
            throw Error("暂停任务的执行命令不存在");
        }
        occupyAgent(tx, cmd.AgentID, messageId, now);
        tx.query<MessageChunk>().unscoped().where("message_id = ?", messageId).remove();
        tx.query<Command>().where("id = ?", cmd.ID).update(
            {{"status", kCommandPending}, {"dispatched_at", 0}, {"acknowledged_at", 0}, {"updated_at", now}});
        tx.query<Message>().where("id = ?", messageId).update(
            {{"status", kMessagePending}, {"content", ""}, {"error_message", ""}, {"updated_at", now}});
        msg.Status = kMessagePending;
        msg.Content.clear();
        msg.ErrorMessage.clear();
        out.message = msg;
        out.agentId = cmd.AgentID;
    });
    out.message.UpdatedAt = now;
    return out;
}

ConversationRepository::StreamRead ConversationRepository::StreamEvent(int64_t messageId, int64_t afterSequence) {
    StreamRead out;
    out.message = db::GetDB().getById<Message>(messageId);
    out.chunks = db::GetDB()
                     .query<MessageChunk>()
                     .where("message_id = ? AND sequence > ?", messageId, afterSequence)
                     .orderBy("sequence ASC")
                     .limit(200)
                     .all();
    return out;
}

}  // namespace dv::remoteagent

// ---- WeChat takeover -----------------------------------------------------------

namespace dv::remoteagent {

wechat::Bot ConversationRepository::WechatBot(int64_t botId) { return db::GetDB().getById<wechat::Bot>(botId); }

wechat::Contact ConversationRepository::WechatContact(int64_t botId, const std::string& userId) {
    return db::GetDB().query<wechat::Contact>().where("bot_record_id = ? AND user_id = ?", botId, userId).first();
}

void ConversationRepository::SetTakeover(int64_t id, int64_t botId, const std::string& userId, int64_t now) {
    db::GetDB().transaction([&](db::Tx& tx) {
        auto c = tx.lockById<Conversation>(id);
        auto agent = tx.getById<Agent>(c.AgentID);
        if (agent.CurrentMessageID != 0) throw Error("Agent 正在响应时不能切换接管模式");
        // Two starts on different conversations lock different rows; the
        // contact's row makes them meet. The check below is a locking read
        // as well: MariaDB's repeatable-read snapshot would hide a start
        // that committed while this one waited for the contact.
        if (!tx.query<wechat::Contact>()
                 .where("bot_record_id = ? AND user_id = ?", botId, userId)
                 .forUpdate()
                 .find())
            throw Error("未找到联系人，请先让该用户向 Bot 发送消息");
        if (tx.query<Conversation>()
                .where("id <> ? AND control_mode = ? AND wechat_bot_id = ? AND wechat_user_id = ?", id, kControlWechat,
                       botId, userId)
                .forUpdate()
                .find())
            throw Error("该微信联系人已被其他会话接管");
        tx.query<Conversation>().where("id = ?", id).update({{"control_mode", kControlWechat},
                                                            {"wechat_bot_id", botId},
                                                            {"wechat_user_id", userId},
                                                            {"wechat_takeover_at", now},
                                                            {"updated_at", now}});
    });
}

void ConversationRepository::StopTakeover(int64_t id, int64_t now) {
    db::GetDB().transaction([&](db::Tx& tx) {
        auto c = tx.lockById<Conversation>(id);
        auto agent = tx.getById<Agent>(c.AgentID);
        if (agent.CurrentMessageID != 0) throw Error("Agent 正在响应时不能结束微信接管");
        tx.query<Conversation>().where("id = ?", id).update({{"control_mode", kControlWeb},
                                                            {"wechat_bot_id", 0},
                                                            {"wechat_user_id", ""},
                                                            {"wechat_takeover_at", 0},
                                                            {"updated_at", now}});
    });
}

std::vector<Conversation> ConversationRepository::TakeoversByAgent(int64_t agentId) {
    return db::GetDB()
        .query<Conversation>()
        .where("agent_id = ? AND control_mode = ?", agentId, kControlWechat)
        .orderBy("wechat_takeover_at ASC, id ASC")
        .all();
}

std::optional<Conversation> ConversationRepository::FindTakeover(int64_t botId, const std::string& userId) {
    return db::GetDB()
        .query<Conversation>()
        .where("control_mode = ? AND wechat_bot_id = ? AND wechat_user_id = ?", kControlWechat, botId, userId)
        .orderBy("id ASC")
        .find();
}

bool ConversationRepository::AppendTakeoverInbound(const std::string& text, int64_t at,
                                                   const Conversation& conversation) {
    return appendTakeoverMessage(conversation, kCreatorWechatBot, kRoleUser, text, at);
}

bool ConversationRepository::AppendTakeoverNotice(const std::string& text, std::string_view creator, int64_t at,
                                                  const Conversation& conversation) {
    return appendTakeoverMessage(conversation, creator, kRoleAssistant, text, at);
}

bool ConversationRepository::AppendTakeoverOutbound(int64_t botId, const std::string& userId, const std::string& text,
                                                    int64_t at) {
    auto c = FindTakeover(botId, userId);
    if (!c) return false;
    appendTakeoverMessage(*c, kCreatorWechatBot, kRoleAssistant, text, at);
    return true;
}

bool ConversationRepository::appendTakeoverMessage(const Conversation& snapshot, std::string_view creator,
                                                   std::string_view role, const std::string& text, int64_t at) {
    bool recorded = false;
    db::GetDB().transaction([&](db::Tx& tx) {
        recorded = false;
        auto c = tx.lockById<Conversation>(snapshot.ID);
        // Only against the takeover the text was sent under: a stop or a
        // move that landed since the lookup records nothing.
        if (controlMode(c) != kControlWechat || c.WechatBotID != snapshot.WechatBotID ||
            c.WechatUserID != snapshot.WechatUserID)
            return;
        // Under the conversation's lock, like a turn's sequences; the unique
        // (conversation, sequence) index backs it.
        auto top = tx.query<Message>().where("conversation_id = ?", c.ID).select<int64_t>("COALESCE(MAX(sequence), 0)");
        Message m;
        m.ID = db::GetId();
        m.CreatedBy = std::string(creator);
        m.CreatedAt = at;
        m.UpdatedAt = at;
        m.ConversationID = c.ID;
        m.AgentID = c.AgentID;
        m.Sequence = (top.empty() ? 0 : std::get<0>(top.front())) + 1;
        m.Role = std::string(role);
        m.Status = kMessageCompleted;
        m.Content = text;
        tx.create(m);
        touchConversation(tx, c.ID, at);
        recorded = true;
    });
    return recorded;
}

}  // namespace dv::remoteagent
