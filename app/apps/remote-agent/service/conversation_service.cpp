/*
 * Validates requests, builds rows and prompts, and leaves the locking and transactional writes to
 * the repository, while agents_ supplies authentication and status publishing. A turn starts in
 * send, which stores a user message, a pending assistant message and a command, then wakes the
 * agent's parked polls. An agent collects the command through NextCommand, at once or from a
 * parked wait, and both paths go through dispatchClaimed. It then uploads chunks and a result, and
 * Complete may forward the answer to the WeChat contact who holds the conversation. Wake-ups,
 * publishing and liveness timers follow the database write they depend on, so they never announce
 * a change that failed.
 */
#include "app/apps/remote-agent/service/conversation_service.h"

#include <exception>

#include "app/apps/wechat-bot/model/wechat_bot_models.h"
#include "toolkit/strings.h"
#include "core/db/db.h"
#include "config/config.h"
#include "core/error.h"
#include "core/log.h"
#include "toolkit/words.h"
#include "toolkit/time.h"

namespace dv::remoteagent {

namespace {

// For Get, whose ID is a query parameter, and StopTakeover, whose record is
// StartTakeover's too, which refuses a 0 ID with its own text.
void requireConversationId(int64_t id) {
    if (id == 0) throw Error("会话 ID 不能为空");
}

void checkTitleLength(const std::string& title) {
    // The limit counts UTF-8 characters, not bytes, so 200 Chinese characters still pass.
    if (toolkit::utf8Length(title) > 200) throw Error("标题不能超过 200 个字符");
}

// Relative to the agent's workspace root and never above it; back-slashes
// count as separators for the checks and are stored as entered.
void checkWorkingDirectory(const std::string& dir) {
    if (toolkit::utf8Length(dir) > 500) throw Error("工作目录不能超过 500 个字符");
    // A std::string can carry an embedded NUL, which C-style path functions would take as the end
    // of the path.
    if (dir.find('\0') != std::string::npos) throw Error("工作目录包含无效字符");
    std::string slashed = dir;
    for (char& c : slashed)
        if (c == '\\') c = '/';
    // The first test also catches UNC paths, since their back-slashes are already slashes here.
    // The second catches drive letters, both "C:/x" and the drive-relative "C:x".
    if (slashed.starts_with('/') || (slashed.size() > 1 && slashed[1] == ':'))
        throw Error("工作目录必须是相对于 workspace-root 的路径");
    // Whole segments are compared: "a/../b" is refused even though it stays inside the root, while
    // "a..b" passes.
    for (auto part : toolkit::splitOn(slashed, '/'))
        if (part == "..") throw Error("工作目录不能越出 workspace-root");
}

}  // namespace

// Run both when a turn is sent and when its command is dispatched, because the stored conversation
// may have changed in between.
void validateConversationExecution(const Conversation& c) {
    std::string cli = toolkit::asciiUpper(std::string(toolkit::trimSpace(c.CLIType)));
    if (cli != kCliCodex && cli != kCliClaude) throw Error("会话 CLI 类型必须是 CODEX 或 CLAUDE");
    if (std::string(toolkit::trimSpace(c.WorkingDirectory)).empty()) throw Error("会话工作目录不能为空");
    // An empty mode passes because dispatchClaimed normalizes it before the agent sees it. A
    // non-empty one must already equal its normalized form.
    if (!c.PermissionMode.empty() && c.PermissionMode != NormalizePermissionMode(c.PermissionMode))
        throw Error("会话权限模式必须是 AUTO_EDIT 或 FULL_ACCESS");
}

// An empty clock falls back to the system time in milliseconds. waits_ is built last, in the body,
// because its callbacks use repository_ and this; the dispatch callback keeps the raw pointer, so
// the service must stay at its address while waits_ can call it.
ConversationService::ConversationService(std::shared_ptr<AgentService> agents, Clock clock,
                                         std::chrono::milliseconds claimInterval)
    : agents_(std::move(agents)), clock_(clock ? std::move(clock) : Clock(toolkit::getNowUnixMilli)) {
    auto find = [repository = repository_](std::optional<int64_t> agentId, int64_t leaseCutoff) {
        // Without an agent ID the search covers the candidates of every agent. With one it yields
        // at most a single entry, whose createdAt can stay 0 because there is nothing to order it
        // against.
        if (!agentId) return repository->ClaimCandidates(leaseCutoff);
        std::vector<CommandCandidate> one;
        if (int64_t id = repository->ClaimCandidate(*agentId, leaseCutoff)) one.push_back({*agentId, id, 0});
        return one;
    };
    // A parked poll claims through the same function as an immediate one, so both meet the same
    // token and conversation checks.
    auto dispatch = [this](int64_t commandId, const std::string& tokenHash, int64_t leaseCutoff, int64_t now) {
        return dispatchClaimed(commandId, tokenHash, leaseCutoff, now);
    };
    waits_ = std::make_unique<CommandWaits>(find, dispatch, clock_, claimInterval);
}

Conversation ConversationService::Create(const ConversationCreateRequest& r) {
    // The row itself is dropped; the call is here for its throw when the agent does not exist.
    agents_->repository().Get(r.agentId);
    std::string title = std::string(toolkit::trimSpace(r.title));
    if (title.empty()) title = kNewConversationTitle;
    checkTitleLength(title);
    std::string cli = toolkit::asciiUpper(std::string(toolkit::trimSpace(r.cliType)));
    if (cli != kCliCodex && cli != kCliClaude) throw Error("CLI 类型必须是 CODEX 或 CLAUDE");
    std::string mode = NormalizePermissionMode(r.permissionMode);
    std::string asked = toolkit::asciiUpper(std::string(toolkit::trimSpace(r.permissionMode)));
    // Normalizing may turn an unknown mode into a valid one. Comparing the result with what was
    // asked refuses such input instead of quietly storing another mode; blank input takes whatever
    // the normalizer gives.
    if (!asked.empty() && asked != mode) throw Error("权限模式必须是 AUTO_EDIT 或 FULL_ACCESS");
    std::string dir = std::string(toolkit::trimSpace(r.workingDirectory));
    // "." stands for the workspace root. The field must not stay empty, since
    // validateConversationExecution would then refuse each turn.
    if (dir.empty()) dir = ".";
    checkWorkingDirectory(dir);

    int64_t now = clock_();
    Conversation c;
    c.ID = db::GetId();
    c.CreatedBy = kCreatorAdmin;
    c.CreatedAt = now;
    c.UpdatedAt = now;
    c.LastMessageAt = now;
    c.AgentID = r.agentId;
    c.Title = title;
    c.CLIType = cli;
    c.PermissionMode = mode;
    c.WorkingDirectory = dir;
    c.Status = kConversationActive;
    c.ControlMode = kControlWeb;
    // The agent may be deleted between the check above and the insert; the repository's Create
    // notices that and leaves no conversation behind.
    repository_->seam.at("conversation-create");
    repository_->Create(c);
    return c;
}

db::PageResult<Conversation> ConversationService::Page(const std::optional<ConversationPageParams>& filter) {
    // A null body (no filter) is refused too, which the record's rules never see.
    if (!filter || filter->agentId == 0) throw Error("Agent ID 不能为空");
    return repository_->Page(*filter);
}

ConversationDetail ConversationService::Get(int64_t id) {
    requireConversationId(id);
    ConversationDetail out;
    // The conversation is read first, so an unknown ID throws before any message is loaded.
    out.conversation = repository_->Get(id);
    out.messages = repository_->Messages(id);
    return out;
}

Conversation ConversationService::Pin(const ConversationPinRequest& r) {
    Conversation c = repository_->Get(r.id);
    // Pinning a pinned conversation again writes nothing, so PinnedAt and UpdatedAt keep the time
    // of the first pin.
    if (c.Pinned == r.pinned) return c;
    int64_t now = clock_();
    c.Pinned = r.pinned;
    c.PinnedAt = r.pinned ? now : 0;
    c.UpdatedAt = now;
    repository_->UpdatePin(c.ID, c.Pinned, c.PinnedAt, now);
    return c;
}

Conversation ConversationService::Rename(const ConversationRenameRequest& r) {
    std::string title = std::string(toolkit::trimSpace(r.title));
    // Unlike Create, which falls back to a default title, a rename to blank is refused.
    if (title.empty()) throw Error("会话标题不能为空");
    checkTitleLength(title);
    Conversation c = repository_->Get(r.id);
    if (c.Title == title) return c;
    c.Title = title;
    c.UpdatedAt = clock_();
    repository_->UpdateTitle(c.ID, c.Title, c.UpdatedAt);
    return c;
}

bool ConversationService::Delete(const ConversationDeleteRequest& r) {
    // Failure is reported by an exception, such as the refusal while the agent is working; the
    // return value is true otherwise.
    repository_->Delete(r.id);
    return true;
}

}  // namespace dv::remoteagent

// ---- WeChat takeover ---------------------------------------------------------------

namespace dv::remoteagent {

namespace {

std::string offlineNotice(const Agent& agent) {
    std::string name = std::string(toolkit::trimSpace(agent.Name));
    if (name.empty()) name = agent.AgentKey;
    return "Agent " + toolkit::quotedText(name) + " 已离线，当前接管会话暂时无法处理新消息，请等待 Agent 恢复在线。";
}

}  // namespace

// The bot and the contact are checked first for clear refusals. SetTakeover then decides under its
// row locks, and the conversation is read again so that the caller gets the stored state.
Conversation ConversationService::StartTakeover(const ConversationTakeoverRequest& r) {
    std::string user = std::string(toolkit::trimSpace(r.userId));
    // One refusal for two 0 IDs and a contact that is blank once trimmed, which a rule cannot see.
    if (r.id == 0 || r.botId == 0 || user.empty()) throw Error("会话、Bot 和联系人不能为空");
    wechat::Bot bot;
    try {
        bot = repository_->WechatBot(r.botId);
    } catch (const db::RecordNotFound&) {
        throw Error("微信 Bot 不存在");
    }
    if (!bot.Enabled || bot.Status != wechat::kStatusOnline) throw Error("微信 Bot 当前不在线");
    wechat::Contact contact;
    try {
        contact = repository_->WechatContact(bot.ID, user);
    } catch (const db::RecordNotFound&) {
        throw Error("未找到联系人，请先让该用户向 Bot 发送消息");
    }
    int64_t now = clock_();
    // The bound is inclusive: a contact last active exactly kContactWindowMs ago is already
    // refused.
    if (now - contact.LastActiveAt >= wechat::kContactWindowMs)
        throw Error("联系人会话已超过 24 小时，请先让该用户向 Bot 发送消息");
    repository_->SetTakeover(r.id, bot.ID, user, now);
    return repository_->Get(r.id);
}

Conversation ConversationService::StopTakeover(const ConversationTakeoverRequest& r) {
    requireConversationId(r.id);
    repository_->StopTakeover(r.id, clock_());
    return repository_->Get(r.id);
}

// Turns a contact's message into a turn of the conversation that contact holds. If send refuses it
// because the agent is offline, the text is still recorded and the contact is told; any other
// refusal is thrown on to the caller.
void ConversationService::HandleWechatInbound(int64_t botId, const std::string& userId, const std::string& text) {
    if (botId == 0 || toolkit::trimSpace(userId).empty() || toolkit::trimSpace(text).empty()) return;
    auto c = repository_->FindTakeover(botId, userId);
    if (!c) return;
    std::exception_ptr refusal;
    try {
        // The administrators' 128 KB limit is not applied to a contact's text.
        send(c->ID, text, kSourceWechat);
        return;
    } catch (const std::exception&) {
        // Kept rather than rethrown here, because the agent's status, read below, decides whether
        // the refusal is passed on or answered with a notice.
        refusal = std::current_exception();
    }
    // Only an offline agent is answered; a busy one, a paused task or a
    // disabled agent go back to the bot's log, and the contact hears nothing.
    std::optional<Agent> agent;
    try {
        agent = agents_->repository().Get(c->AgentID);
    } catch (const db::RecordNotFound&) {
    }
    // A missing agent counts as a refusal to pass on, not as an offline one.
    if (!agent || agent->Status != kAgentOffline) std::rethrow_exception(refusal);
    // A takeover stopped since the lookup gets neither the text nor a notice.
    if (!repository_->AppendTakeoverInbound(std::string(toolkit::trimSpace(text)), clock_(), *c)) return;
    // Comes after the inbound text is recorded, so the conversation shows the question before the
    // notice that answers it.
    notifyAgentOffline(*agent, *c);
}

void ConversationService::HandleWechatOutbound(int64_t botId, const std::string& userId, const std::string& text) {
    std::string user = std::string(toolkit::trimSpace(userId));
    std::string content = std::string(toolkit::trimSpace(text));
    if (botId == 0 || user.empty() || content.empty()) return;
    repository_->AppendTakeoverOutbound(botId, user, content, clock_());
}

void ConversationService::handleAgentStatusChange(const Agent& agent, const std::string& previousStatus) {
    // Just the step from online or busy to offline is announced. An agent reported offline again,
    // or coming from another status, sends the contacts nothing.
    if (agent.Status != kAgentOffline) return;
    if (previousStatus != kAgentOnline && previousStatus != kAgentBusy) return;
    std::vector<Conversation> held;
    try {
        held = repository_->TakeoversByAgent(agent.ID);
    } catch (const std::exception& e) {
        // Logged and dropped, so a failed lookup does not disturb whoever reported the status
        // change.
        log::error("查询 Agent 离线接管会话失败", {{"agentId", std::to_string(agent.ID)}, {"error", e.what()}});
        return;
    }
    // Each notice handles its own failures, so one unreachable contact does not keep the others
    // from being told.
    for (const auto& c : held) notifyAgentOffline(agent, c);
}

void ConversationService::notifyAgentOffline(const Agent& agent, const Conversation& c) {
    // The sender is optional; without it, or without a complete contact, no notice is sent or
    // recorded.
    if (!takeoverSender_ || c.WechatBotID == 0 || toolkit::trimSpace(c.WechatUserID).empty()) return;
    const std::string notice = offlineNotice(agent);
    try {
        takeoverSender_(std::chrono::steady_clock::now() + kTakeoverSendTimeout, c.WechatBotID, c.WechatUserID,
                        notice);
    } catch (const std::exception& e) {
        log::error("发送 Agent 离线微信通知失败", {{"agentId", std::to_string(agent.ID)}, {"error", e.what()}});
        // A notice that could not be sent is not recorded either, so the conversation does not
        // show a message the contact never got.
        return;
    }
    // A separate try, because the notice is already out: a failure here concerns the record alone
    // and must not be logged as a failed send.
    try {
        repository_->AppendTakeoverNotice(notice, kCreatorSystem, clock_(), c);
    } catch (const std::exception& e) {
        log::error("同步 Agent 离线通知到接管会话失败", {{"agentId", std::to_string(agent.ID)}, {"error", e.what()}});
    }
}

}  // namespace dv::remoteagent

// ---- turns ---------------------------------------------------------------------

namespace dv::remoteagent {

namespace {

constexpr std::string_view kPromptHeader =
    "Continue the following coding-agent conversation in the current persistent workspace. Respond to the latest "
    "user request.";
// 262144 less the 121 bytes of the header and 2 times 2 for the separators gives 262019. A change
// to the header's length needs a change here.
constexpr int64_t kPromptBudget = 262019;  // 256 KiB less the header and two separators

int64_t configuredPollCap() {
    auto cfg = config::get();
    int64_t v = cfg ? cfg->remoteAgent.commandPollTimeoutSeconds : 0;
    // Values from 1 to 25 are kept; 0, 26 or a missing configuration all give 25.
    return v < 1 || v > 25 ? 25 : v;
}

int64_t configuredLeaseMs() {
    auto cfg = config::get();
    int64_t v = cfg ? cfg->remoteAgent.dispatchLeaseSeconds : 0;
    // Seconds become milliseconds: 45 gives 45000, while zero, a negative value or no
    // configuration gives 30000.
    return (v > 0 ? v : 30) * 1000;
}

bool isFinal(std::string_view status) {
    // PAUSED counts as final although Resume can take the task up again.
    return status == kMessageCompleted || status == kMessageFailed || status == kMessagePaused ||
           status == kMessageCancelled;
}

}  // namespace

std::string buildConversationPrompt(const std::vector<Message>& messages, const std::string& content) {
    std::string current = "User:\n" + content;
    std::vector<std::string> history;
    for (const auto& m : messages) {
        // Pending, failed, paused and cancelled messages stay out of the history, as do blank
        // ones.
        if (m.Status != kMessageCompleted || toolkit::trimSpace(m.Content).empty()) continue;
        history.push_back(std::string(m.Role == kRoleAssistant ? "Assistant" : "User") + ":\n" + m.Content);
    }
    // The current message is never cut. One of 131072 bytes takes 131078 with its "User:" line and
    // leaves 130941 for history; a longer contact text can bring the budget down to 0, which drops
    // the history.
    int64_t budget = std::max<int64_t>(0, kPromptBudget - static_cast<int64_t>(current.size()));
    int64_t sum = 0;
    size_t taken = 0;  // the newest `taken` entries
    for (size_t i = history.size(); i-- > 0;) {
        // The 2 is the separator between two history entries; the first entry's is already in
        // kPromptBudget. With a budget of 130941 and three entries of 60000 bytes, the sums are
        // 60000, 120002 and 180004, so the newest two are taken.
        sum += static_cast<int64_t>(history[i].size()) + (taken > 0 ? 2 : 0);
        // Stops at the first entry that does not fit instead of trying smaller, older ones, so the
        // history has no gap in the middle.
        if (sum > budget) break;
        ++taken;
    }
    std::string prompt(kPromptHeader);
    for (size_t i = history.size() - taken; i < history.size(); ++i) prompt += "\n\n" + history[i];
    prompt += "\n\n" + current;
    return prompt;
}

SendMessageResult ConversationService::Send(const SendMessageRequest& r) {
    std::string content = std::string(toolkit::trimSpace(r.content));
    if (content.empty()) throw Error("消息内容不能为空");
    // Bytes after trimming, not characters.
    if (content.size() > 131072) throw Error("消息内容不能超过 128 KB");
    return send(r.conversationId, content, kSourceWeb);
}

SendMessageResult ConversationService::send(int64_t conversationId, const std::string& content,
                                            std::string_view source) {
    Conversation c = repository_->Get(conversationId);
    validateConversationExecution(c);
    checkControlMode(c, source);
    // Read before the new rows exist, so the current message enters the prompt once, at its end.
    auto history = repository_->Messages(c.ID);
    int64_t now = clock_();

    Message user;
    user.ID = db::GetId();
    user.CreatedBy = source == kSourceWechat ? kCreatorWechatBot : kCreatorAdmin;
    user.CreatedAt = now;
    user.UpdatedAt = now;
    user.ConversationID = c.ID;
    user.AgentID = c.AgentID;
    user.Role = kRoleUser;
    // Complete from the start, so later prompts include the question even when its answer fails or
    // is cancelled.
    user.Status = kMessageCompleted;
    user.Content = content;
    Message assistant;
    assistant.ID = db::GetId();
    assistant.CreatedBy = kCreatorRemoteAgent;
    assistant.CreatedAt = now;
    assistant.UpdatedAt = now;
    assistant.ConversationID = c.ID;
    assistant.AgentID = c.AgentID;
    assistant.Role = kRoleAssistant;
    assistant.Status = kMessagePending;
    Command command;
    command.ID = db::GetId();
    command.CreatedBy = kCreatorAdmin;
    command.CreatedAt = now;
    command.UpdatedAt = now;
    command.AgentID = c.AgentID;
    command.ConversationID = c.ID;
    // The IDs are drawn before the insert, so the command can point at both messages within one
    // transaction.
    command.UserMessageID = user.ID;
    command.AssistantMessageID = assistant.ID;
    command.Type = kCommandConversationTurn;
    // The prompt is fixed at send time; a command claimed again after its lease ran out carries
    // the same text.
    command.Payload = buildConversationPrompt(history, content);
    command.Status = kCommandPending;

    auto agent = repository_->CreateTurn(c, source, user, assistant, command, now);
    // Must follow CreateTurn: a poll woken earlier would look for a command that is not there yet.
    waits_->notify(c.AgentID);
    if (agent)
        agents_->publishAgent(*agent, std::string(kAgentOnline));
    else
        agents_->publishAgentByID(c.AgentID, std::string(kAgentOnline));
    // CreateTurn filled in both sequences through its reference parameters, so these copies carry
    // them.
    return {user, assistant};
}

// ---- agent protocol ----------------------------------------------------------------

ConversationService::PollStart ConversationService::NextCommand(const NextCommandParams& p) {
    // Taken before the authentication, so a token change at any later moment shows up in the
    // comparison after the park.
    const uint64_t tokenChanges = agents_->tokenChanges();
    Agent agent = agents_->Authenticate(p.AgentToken);
    repository_->seam.at("next-command");
    int64_t cap = configuredPollCap();
    // With a cap of 25, a wait of 10 is kept, while 0, a negative value or 60 becomes 25.
    int64_t wait = p.WaitSeconds > 0 && p.WaitSeconds <= cap ? p.WaitSeconds : cap;
    int64_t lease = configuredLeaseMs();
    // The wait runs on the steady clock, so a change of system time does not stretch or cut it;
    // lease times use clock_, like the stored rows.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
    int64_t now = clock_();
    // The read first: on SQLite a transaction takes the write lock up front.
    int64_t candidate = repository_->ClaimCandidate(agent.ID, now - lease);
    // Another poll may win the command between the read and the claim. dispatchClaimed then
    // answers nothing and this poll parks like one that found no candidate.
    if (candidate != 0)
        if (auto d = dispatchClaimed(candidate, agent.TokenHash, now - lease, now)) return {std::move(d), nullptr};
    auto parked = waits_->park(agent.ID, agent.TokenHash, lease, deadline);
    // A token change told between the check above and the park found no
    // poll to end: this one looks again.
    if (agents_->tokenChanges() != tokenChanges) endStalePolls(agent.ID);
    return {std::nullopt, std::move(parked)};
}

void ConversationService::endStalePolls(int64_t agentId) {
    try {
        // The callback answers nothing to keep a poll, or the refusal text to end it with.
        // TokenRefused alone counts as a verdict; a database failure says nothing about the token.
        waits_->endStale(agentId, [&](const std::string& tokenHash) -> std::optional<std::string> {
            try {
                agents_->authenticateDigest(tokenHash);
                return std::nullopt;
            } catch (const TokenRefused& e) {
                return std::string(e.what());
            }
        });
    } catch (const std::exception& e) {
        log::warn("failed to check the parked polls of a remote agent after its token changed",
                  {{"agentId", std::to_string(agentId)}, {"error", e.what()}});
    }
}

std::optional<CommandDispatch> ConversationService::dispatchClaimed(int64_t commandId, const std::string& tokenHash,
                                                                    int64_t leaseCutoff, int64_t now) {
    auto result = repository_->Claim(commandId, tokenHash, leaseCutoff, now);
    if (result.tokenStale) {
        // Normally throws the exact reason. The general refusal below covers the case where the
        // digest is accepted again by now, since the claim still gave no command.
        agents_->authenticateDigest(tokenHash);  // throws the refusal the token meets now
        throw TokenRefused("Agent 令牌无效");
    }
    if (!result.command) return std::nullopt;
    const auto& claimed = result.command;
    Conversation c = repository_->Get(claimed->ConversationID);
    validateConversationExecution(c);
    CommandDispatch d;
    d.CommandID = claimed->ID;
    d.ConversationID = claimed->ConversationID;
    d.UserMessageID = claimed->UserMessageID;
    d.AssistantMessageID = claimed->AssistantMessageID;
    d.Type = claimed->Type;
    d.CLIType = c.CLIType;
    // The execution settings are the conversation's at dispatch time, while the prompt is the one
    // stored with the command.
    d.PermissionMode = NormalizePermissionMode(c.PermissionMode);
    d.WorkingDirectory = c.WorkingDirectory;
    d.Prompt = claimed->Payload;
    // Asked for at each dispatch, because a command claimed again after its lease may already have
    // chunks stored.
    d.NextChunkSequence = repository_->NextChunkSequence(claimed->AssistantMessageID);
    return d;
}

bool ConversationService::Acknowledge(const AcknowledgeCommandParams& p) {
    Agent agent = agents_->Authenticate(p.AgentToken);
    repository_->Acknowledge(agent.ID, p.CommandID, clock_());
    return true;
}

CommandControlStatus ConversationService::CommandStatus(const CommandStatusParams& p) {
    // The command ID is a query parameter: no body rule sees it.
    if (p.CommandID == 0) throw Error("命令 ID 不能为空");
    Agent agent = agents_->Authenticate(p.AgentToken);
    // The agent's own ID goes into the lookup along with the command's.
    return {repository_->CommandStatus(agent.ID, p.CommandID)};
}

bool ConversationService::AppendChunks(const MessageChunkUploadParams& p) {
    const auto& r = p.Request;
    Agent agent = agents_->Authenticate(p.AgentToken);
    if (r.chunks.empty() || r.chunks.size() > 200) throw Error("消息分片数量必须在 1 到 200 之间");
    int64_t now = clock_();
    std::vector<MessageChunk> rows;
    for (const auto& c : r.chunks) {
        // Each chunk is checked before the single repository call below, so one bad chunk refuses
        // the whole upload with nothing written.
        if (c.sequence < 1 || c.content.empty()) throw Error("消息分片无效");
        if (c.content.size() > 32768) throw Error("单个消息分片不能超过 32 KB");
        MessageChunk row;
        row.ID = db::GetId();
        row.CreatedBy = kCreatorRemoteAgent;
        row.CreatedAt = now;
        row.UpdatedAt = now;
        row.MessageID = r.messageId;
        row.Sequence = c.sequence;
        row.Content = c.content;
        rows.push_back(std::move(row));
    }
    repository_->AppendChunks(agent.ID, r.messageId, rows, now);
    return true;
}

bool ConversationService::Complete(const MessageResultParams& p) {
    const auto& r = p.Request;
    Agent agent = agents_->Authenticate(p.AgentToken);
    if (r.content.size() > 1048576) throw Error("助手消息不能超过 1 MB");
    if (r.errorMessage.size() > 65536) throw Error("消息错误信息不能超过 64 KB");
    // Read before the result is stored. Once the agent is released a stop may end the takeover,
    // and the reply should still go to the contact who held it during the turn.
    Conversation c = repository_->ConversationByMessage(r.messageId);
    auto outcome = repository_->Complete(agent.ID, r.messageId, r.success, r.paused, r.cancelled, r.content,
                                         r.errorMessage, clock_());
    // A result that changed nothing, such as one for a turn already settled, is accepted quietly,
    // with no second reply to the contact.
    if (outcome.status.empty()) return true;
    if (outcome.released) rearmLiveness(agent.ID);
    agents_->publishAgentByID(agent.ID, std::string(kAgentBusy));
    // A paused or cancelled turn sends the contact nothing.
    bool reply = outcome.status == kMessageCompleted || outcome.status == kMessageFailed;
    if (reply && c.ControlMode == kControlWechat && c.WechatBotID != 0 && !c.WechatUserID.empty() &&
        takeoverSender_) {
        std::string text = outcome.status == kMessageCompleted ? r.content : "Agent 执行失败：" + r.errorMessage;
        try {
            takeoverSender_(std::chrono::steady_clock::now() + kTakeoverSendTimeout, c.WechatBotID,
                            c.WechatUserID, text);
        } catch (const std::exception& e) {
            // The result is already stored, so a failed send is logged and the agent still hears
            // success.
            log::error("微信接管回复发送失败", {{"error", e.what()}});
        }
    }
    return true;
}

// ---- pause, resume, cancel ---------------------------------------------------------

Message ConversationService::Pause(const ConversationTaskRequest& r) {
    auto change = repository_->Pause(r.messageId, clock_());
    if (change.released) rearmLiveness(change.agentId);
    // Published just when the message is paused on return; for another status the caller simply
    // gets the message as it stands.
    if (change.message.Status == kMessagePaused) agents_->publishAgentByID(change.agentId, std::string(kAgentBusy));
    return change.message;
}

Message ConversationService::Resume(const ConversationTaskRequest& r) {
    auto change = repository_->Resume(r.messageId, clock_());
    // As in send, the wake-up comes after the repository's change, so the woken poll can find the
    // command.
    waits_->notify(change.agentId);
    agents_->publishAgentByID(change.agentId, std::string(kAgentOnline));
    return change.message;
}

Message ConversationService::Cancel(const ConversationTaskRequest& r) {
    auto change = repository_->Cancel(r.messageId, clock_());
    if (change.released) rearmLiveness(change.agentId);
    return change.message;
}

MessageStreamEvent ConversationService::Stream(int64_t messageId, int64_t afterSequence) {
    // Here, not in a rule: a stream answers the refusal as its one "error" event.
    if (messageId == 0) throw Error("消息 ID 不能为空");
    // Chunk sequences start at 1, so 0 reads from the beginning and a negative position is treated
    // the same. One read returns at most 200 chunks; a reader continues from the last sequence it
    // got.
    auto read = repository_->StreamEvent(messageId, std::max<int64_t>(0, afterSequence));
    return {std::move(read.chunks), std::move(read.message)};
}

bool isFinalMessageStatus(std::string_view status) { return isFinal(status); }

// Called after a turn has released its agent. The row is read afresh so that the timeout counts
// from the latest LastSeenAt, and a failure is only logged because the turn's change is already
// stored.
void ConversationService::rearmLiveness(int64_t agentId) {
    try {
        Agent agent = agents_->repository().Get(agentId);
        agents_->scheduleLivenessTimeout(agent.ID, agent.LastSeenAt);
    } catch (const std::exception& e) {
        log::warn("failed to load remote agent for liveness", {{"agentId", std::to_string(agentId)}, {"error", e.what()}});
    }
}

}  // namespace dv::remoteagent
