/*
 * Carries remote agents through their life: registration, heartbeats, disconnect and expiry on the
 * agents' side, and creation, configuration, token rotation, disabling and deletion on the
 * administrators'. A request is checked against the row as read, then written conditionally
 * through the repository, and a write that no longer fits becomes a retry or a refusal. After the
 * write, the token hook, the liveness timer and the event broker are told as the change requires.
 * Timers are shared between request, heartbeat and timer callbacks under `livenessMu_`, and hooks
 * are copied out under `hookMu_` before they run.
 */
#include "app/apps/remote-agent/service/agent_service.h"

#include <algorithm>

#include "app/ai/service/relay/gateway_usage.h"
#include "toolkit/strings.h"
#include "app/apps/remote-agent/service/agent_config.h"
#include "app/apps/remote-agent/service/agent_tokens.h"
#include "config/config.h"
#include "core/db/db.h"
#include "core/error.h"
#include "core/log.h"
#include "toolkit/words.h"
#include "toolkit/time.h"

namespace dv::remoteagent {

namespace {
using toolkit::quotedText;

// Reported texts are cut to their column, at a character boundary, so that
// every database stores what SQLite would.
std::string fitted(std::string_view text, int64_t columnSize) {
    // Trimming comes before the cut, so surrounding blanks don't use up the column's width.
    return ai::truncateUTF8(toolkit::trimSpace(text), columnSize);
}

// For the routes whose ID is a query parameter, and for Update, whose record
// is Create's too and has no ID there.
void requireId(int64_t id) {
    if (id == 0) throw Error("Agent ID 不能为空");
}

}  // namespace

// Falls back to 30 seconds when no configuration is loaded or the setting is zero or negative. As
// the default `Timeout` it is called anew for each use, so a changed setting counts from the next
// timer armed.
std::chrono::milliseconds configuredAgentLivenessTimeout() {
    auto cfg = config::get();
    int64_t seconds = cfg ? cfg->remoteAgent.heartbeatTimeoutSeconds : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 30);
}

// An empty clock or timeout function is replaced by the real one here, so later code can call both
// unchecked.
AgentService::AgentService(std::shared_ptr<AgentRepository> repository, std::shared_ptr<AgentEventBroker> broker,
                           Clock clock, Timeout livenessTimeout)
    : repository_(std::move(repository)),
      broker_(std::move(broker)),
      clock_(clock ? std::move(clock) : Clock(toolkit::getNowUnixMilli)),
      livenessTimeout_(livenessTimeout ? std::move(livenessTimeout) : Timeout(configuredAgentLivenessTimeout)) {}

// The timer callbacks capture `this`, so pending ones are cancelled before the members go.
AgentService::~AgentService() { StopLivenessTracking(); }

std::chrono::milliseconds AgentService::livenessTimeout() const { return livenessTimeout_(); }

// ---- agent protocol -------------------------------------------------------

namespace {

// The agent that the registration token and key name, or the refusal.
Agent registeringAgent(AgentRepository& repository, const std::string& key, const std::string& digest) {
    Agent agent;
    try {
        // The digest alone selects the agent. The key is looked up only after that fails, to
        // choose which refusal to give.
        agent = repository.FindByRegistrationTokenHash(digest);
    } catch (const db::RecordNotFound&) {
        std::optional<Agent> byKey;
        try {
            byKey = repository.FindByKey(key);
        } catch (const std::exception&) {
        }
        if (!byKey) throw Error("控制端尚未添加远程 Agent " + quotedText(key));
        if (byKey->Status == kAgentDisabled) throw Error("远程 Agent " + quotedText(key) + " 已禁用");
        throw Error("注册令牌与 Agent " + quotedText(key) + " 不匹配，请重置令牌并替换配置文件");
    }
    if (agent.Status == kAgentDisabled) throw Error("远程 Agent " + quotedText(agent.AgentKey) + " 已禁用");
    // The token is genuine but belongs to another agent, so the refusal names the token's owner,
    // not the key that was sent.
    if (agent.AgentKey != key) throw Error("注册令牌属于 Agent " + quotedText(agent.AgentKey));
    return agent;
}

// Registrations whose row changed between check and write, one after the
// other, before one gives up.
constexpr int kRegisterAttempts = 3;

}  // namespace

// Validates the request, then loops over check and conditional write until the write holds or the
// attempts run out. The plain agent token leaves only in the result; the row gets its digest, so a
// lost token can't be read back and the agent has to register again.
RegisterResult AgentService::Register(const RegisterParams& p) {
    const RegisterRequest& r = p.Request;
    std::string key = std::string(toolkit::trimSpace(r.agentKey));
    std::string host = std::string(toolkit::trimSpace(r.hostname));
    validateAgentKey(key);
    if (host.empty() || host.size() > 255) throw Error("主机名不能为空且不能超过 255 个字符");
    if (r.memoryTotal < 0) throw Error("总内存不能为负数");
    std::string bootstrap = std::string(toolkit::trimSpace(p.BootstrapToken));
    if (bootstrap.empty()) throw Error("注册令牌不能为空");
    const std::string digest = hashAgentToken(bootstrap);

    // The write holds only on the row the checks read: a rotation, disable,
    // key change, or a turn taken or let go since then makes the
    // registration start over from the row as it is now, as if it had come
    // after that change (a rotation thus meets the refusal of an old token).
    for (int attempt = 1;; ++attempt) {
        Agent agent = registeringAgent(*repository_, key, digest);
        int64_t now = clock_();
        // `held` is the message the row must still carry for the write to match; `current` is the
        // one to be written. A free agent taking up its running turn 42 has held 0 and current 42.
        int64_t held = agent.CurrentMessageID;  // as the row holds it when written
        int64_t current = held;
        int64_t reported = r.currentMessageId;
        // A free agent may take up only its own turn still under way; a stale or
        // foreign ID would leave it busy with a turn nothing can end.
        if (reported != 0 && current == 0 && !repository_->IsRunningTurn(agent.ID, reported)) reported = 0;
        if (reported != 0) {
            // An agent holding one message can't swap it for another by registering; it must
            // report the same one or none.
            if (current != 0 && current != reported) throw Error("Agent 报告的当前消息不一致");
            current = reported;
        } else if (current != 0) {
            // The row holds a turn but the agent reports none, so the turn was interrupted. With
            // message 42, a requeued turn leaves current and held at 42 and the agent busy; a
            // released one sets both to 0 and the agent online. `held` must follow, since recovery
            // has already changed the row that the write is compared with.
            bool queued = false;
            try {
                queued = repository_->RecoverInterruptedTurn(agent.ID, current, now);
            } catch (const std::exception& e) {
                throw Error(std::string("恢复中断的会话轮次失败：") + e.what());
            }
            if (!queued) current = 0;
            held = current;
        }

        std::string previous = agent.Status;
        // Made anew on each attempt, so the token returned is the one whose digest was written
        // last.
        std::string agentToken = generateAgentToken();
        agent.TokenHash = hashAgentToken(agentToken);
        agent.IPAddress = fitted(p.IPAddress, 64);
        agent.Hostname = host;
        agent.OperatingSystem = fitted(r.operatingSystem, 100);
        agent.Architecture = fitted(r.architecture, 50);
        agent.CPUInfo = fitted(r.cpuInfo, 500);
        agent.MemoryTotal = r.memoryTotal;
        agent.CodexVersion = fitted(r.codexVersion, 100);
        agent.AgentVersion = fitted(r.agentVersion, 100);
        agent.Status = std::string(current != 0 ? kAgentBusy : kAgentOnline);
        agent.CurrentMessageID = current;
        agent.LastSeenAt = now;
        agent.UpdatedAt = now;
        repository_->seam.at("register");
        if (!repository_->UpdateRegistration(agent, held)) {
            std::optional<Agent> row;
            try {
                row = repository_->Get(agent.ID);
            } catch (const db::RecordNotFound&) {
            }
            // A disabled agent is refused at once. Any other change to the row starts the loop
            // again on the first two attempts, and the third falls through to the lines below.
            if (row && row->Status == kAgentDisabled) throw Error("Agent 已禁用");
            if (attempt < kRegisterAttempts) continue;
            // Throws if the row now refuses this token or key. If it returns, the registration was
            // still valid and merely kept losing the race, which is reported as a deadlock.
            registeringAgent(*repository_, key, digest);  // its refusal, where the row now has one
            throw db::Deadlock();
        }
        tokenChanged(agent.ID);

        scheduleLivenessTimeout(agent.ID, agent.LastSeenAt);
        publishAgent(agent, previous);
        return {agent.ID, agentToken, agent.Status, heartbeatIntervalSeconds()};
    }
}

// Checks what needs no database, then hands the rest to the batcher. Bad input throws here to the
// caller; whatever happens after submission reaches `done` instead.
void AgentService::Heartbeat(const HeartbeatParams& p, HeartbeatDone done) {
    std::string token = std::string(toolkit::trimSpace(p.AgentToken));
    if (token.empty()) throw Error("Agent 令牌不能为空");
    const HeartbeatRequest& r = p.Request;
    // The CPU test is written as a negated range so that NaN, for which both comparisons are
    // false, is refused too.
    if (!(r.cpuUsage >= 0 && r.cpuUsage <= 100) || r.memoryUsed < 0) throw Error("资源使用数据无效");
    // The token names the agent in the transaction that writes the
    // heartbeat, read with the rest of its batch: no thread of its own, no
    // read of its own, and the row it reads is the one the write starts from.
    struct Told {
        Agent agent;  // as written
        std::string previous;
        int64_t now = 0;
    };
    // Shared by the two callbacks: `fill` records the agent as written and its former status, and
    // the completion reads them after `write` has been moved away.
    auto told = std::make_shared<Told>();
    HeartbeatWrite write;
    write.tokenHash = hashAgentToken(token);
    // Runs later, inside the batch's transaction, so it captures `p` by value. What it throws
    // refuses this heartbeat.
    write.fill = [this, p, told](std::optional<Agent> found, HeartbeatWrite& out) {
        // As Authenticate refuses.
        if (!found) throw Error("Agent 令牌无效");
        if (found->Status == kAgentDisabled) throw Error("Agent 已禁用");
        Agent agent = std::move(*found);
        const HeartbeatRequest& r = p.Request;
        int64_t now = clock_();
        told->previous = agent.Status;
        // A turn in the row keeps the agent busy even if the agent reports itself idle, so a
        // heartbeat can't free an agent that still holds a message.
        agent.Status = std::string(r.busy || agent.CurrentMessageID != 0 ? kAgentBusy : kAgentOnline);
        agent.IPAddress = fitted(p.IPAddress, 64);
        agent.CPUUsage = r.cpuUsage;
        agent.MemoryUsed = r.memoryUsed;
        // A heartbeat without a version keeps the one already stored.
        if (std::string version = fitted(r.codexVersion, 100); !version.empty()) agent.CodexVersion = version;
        agent.LastSeenAt = now;
        agent.UpdatedAt = now;

        remoteagent::Heartbeat& sample = out.sample;
        sample = {};
        sample.ID = db::GetId();
        sample.CreatedBy = kCreatorRemoteAgent;
        sample.CreatedAt = now;
        sample.UpdatedAt = now;
        sample.AgentID = agent.ID;
        sample.Status = agent.Status;
        sample.CPUUsage = r.cpuUsage;
        sample.MemoryUsed = r.memoryUsed;
        sample.OccurredAt = now;
        told->agent = agent;
        told->now = now;
        out.agent = std::move(agent);
    };
    // Told on the after-commit pool, with the rest of its transaction.
    heartbeats_.submit(std::move(write), [this, told, done = std::move(done)](bool written,
                                                                            std::exception_ptr error) mutable {
        HeartbeatResult result;
        // Nothing may escape to the pool: the caller waits for `done`.
        try {
            if (error) std::rethrow_exception(error);
            if (!written) refusedAfterRead(told->agent.ID);
            const Agent& agent = told->agent;
            scheduleLivenessTimeout(agent.ID, agent.LastSeenAt);
            publishAgent(agent, told->previous);
            result = {agent.ID, agent.Status, told->now};
        } catch (...) {
            // Replaces the incoming error with whatever was thrown above; `done` then gets an
            // empty result along with it.
            error = std::current_exception();
        }
        done(std::move(result), error);
    });
}

Agent AgentService::Authenticate(std::string_view token) {
    std::string t = std::string(toolkit::trimSpace(token));
    if (t.empty()) throw Error("Agent 令牌不能为空");
    return authenticateDigest(hashAgentToken(t));
}

Agent AgentService::authenticateDigest(std::string_view digest) {
    Agent agent;
    try {
        // The repository's "not found" becomes `TokenRefused`, so callers see one kind of refusal
        // for an unknown token and a disabled agent.
        agent = repository_->FindByTokenHash(digest);
    } catch (const db::RecordNotFound&) {
        throw TokenRefused("Agent 令牌无效");
    }
    if (agent.Status == kAgentDisabled) throw TokenRefused("Agent 已禁用");
    return agent;
}

// Never returns normally. It reads the row again only to choose the message: disabled, or else an
// invalid token, which also covers an agent deleted meanwhile.
void AgentService::refusedAfterRead(int64_t agentId) {
    try {
        if (repository_->Get(agentId).Status == kAgentDisabled) throw TokenRefused("Agent 已禁用");
    } catch (const db::RecordNotFound&) {
    }
    throw TokenRefused("Agent 令牌无效");
}

bool AgentService::Disconnect(std::string_view token) {
    Agent agent = Authenticate(token);
    int64_t now = clock_();
    repository_->seam.at("disconnect");
    // Matched against the digest just read, so an agent that registered again in between keeps its
    // new token and this call is refused.
    if (!repository_->Disconnect(agent.ID, agent.TokenHash, now)) refusedAfterRead(agent.ID);
    tokenChanged(agent.ID);
    cancelLivenessTimeout(agent.ID);
    std::string previous = agent.Status;
    agent.Status = kAgentOffline;
    agent.TokenHash.clear();
    agent.UpdatedAt = now;
    publishAgent(agent, previous);
    return true;
}

// A third of the timeout, held between 10 and 30 seconds, so that a lost heartbeat or two need not
// expire the agent. A timeout of 60 s gives 20, 120 s gives 30, and 15 s gives 10.
int64_t AgentService::heartbeatIntervalSeconds() {
    auto timeout = livenessTimeout();
    int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    int64_t interval = std::clamp<int64_t>(seconds / 3, 10, 30);
    // Possible only with timeouts under 10 seconds, where agents expire between heartbeats. The
    // exchange lets the warning through once per service object.
    if (timeout < std::chrono::seconds(interval) && !warnedInterval_.exchange(true)) {
        log::warn("remote agent heartbeat timeout is shorter than the heartbeat interval told to agents",
                  {{"timeoutMs", static_cast<int64_t>(timeout.count())}, {"intervalSeconds", interval}});
    }
    return interval;
}

// ---- administration -------------------------------------------------------

AgentCredential AgentService::Create(const AgentCreateParams& p) {
    Agent agent = normalizeAgent(p.Request);
    try {
        // Success here is the failure case: a row found means the key is taken. `RecordNotFound`
        // is the way on.
        repository_->FindByKey(agent.AgentKey);
        throw Error("Agent Key 已存在");
    } catch (const db::RecordNotFound&) {
    }
    std::string token = generateRegistrationToken();
    int64_t now = clock_();
    agent.ID = db::GetId();
    agent.CreatedBy = kCreatorAdmin;
    agent.CreatedAt = now;
    agent.UpdatedAt = now;
    agent.RegistrationTokenHash = hashAgentToken(token);
    agent.Status = kAgentOffline;
    repository_->Create(agent);
    // The empty former status marks a new agent: the broker gets the event, but the status hook
    // isn't called.
    publishAgent(agent, "");
    return credentialResult(token, p.ControllerURL, agent);
}

Agent AgentService::Update(const AgentSaveRequest& r) {
    requireId(r.id);
    Agent stored = repository_->Get(r.id);
    Agent next = normalizeAgent(r);
    // A stored hostname serves as the mark of a past registration, since `Register` refuses an
    // empty one. Until then the key may still change.
    if (!stored.Hostname.empty() && next.AgentKey != stored.AgentKey) throw Error("注册后不能修改 Agent Key");
    next.ID = stored.ID;
    next.UpdatedAt = clock_();
    repository_->seam.at("update");
    if (!repository_->UpdateConfiguration(next)) {
        repository_->Get(r.id);  // gone since: its "record not found"
        throw Error("注册后不能修改 Agent Key");
    }
    // `next` carries just the request's fields, the ID and the update time, so the full row is
    // read back for the event and the result.
    Agent reloaded = repository_->Get(r.id);
    publishAgent(reloaded, stored.Status);
    return reloaded;
}

AgentCredential AgentService::RotateToken(const AgentRotateTokenParams& p) {
    requireId(p.ID);
    Agent agent = repository_->Get(p.ID);
    // An early refusal; the conditional write below repeats the test, because the agent may
    // register in between.
    if (agent.Status != kAgentOffline && agent.Status != kAgentDisabled)
        throw Error("只有离线或已禁用的 Agent 才能重置注册令牌");
    std::string token = generateRegistrationToken();
    int64_t now = clock_();
    agent.RegistrationTokenHash = hashAgentToken(token);
    agent.TokenHash.clear();
    agent.UpdatedAt = now;
    repository_->seam.at("rotate-token");
    if (!repository_->UpdateRegistrationToken(agent.ID, agent.RegistrationTokenHash, now)) {
        repository_->Get(agent.ID);  // gone since: its "record not found"
        throw Error("只有离线或已禁用的 Agent 才能重置注册令牌");
    }
    tokenChanged(agent.ID);
    return credentialResult(token, p.ControllerURL, agent);
}

bool AgentService::SetStatus(const AgentStatusRequest& r) {
    Agent agent = repository_->Get(r.id);
    if (!r.enabled && agent.CurrentMessageID != 0) throw Error("Agent 正在响应时不能禁用");
    // Enabling leads to offline, not online: the token was cleared on disabling, so the agent has
    // to register before it is online again.
    std::string_view status = r.enabled ? kAgentOffline : kAgentDisabled;
    repository_->seam.at("set-status");
    // No row changed while disabling means a turn took the agent after the check above. When
    // enabling, that is not treated as an error.
    if (repository_->SetStatus(agent.ID, status, clock_()) == 0 && !r.enabled)
        throw Error("Agent 正在响应时不能禁用");
    if (!r.enabled) tokenChanged(agent.ID);
    cancelLivenessTimeout(agent.ID);
    try {
        // Read again so that the event shows the row as it now stands. If the agent was deleted
        // meanwhile, there is nothing to publish and the call still succeeds.
        publishAgent(repository_->Get(agent.ID), agent.Status);
    } catch (const db::RecordNotFound&) {
    }
    return true;
}

bool AgentService::Delete(const AgentDeleteRequest& r) {
    Agent agent = repository_->Get(r.id);
    if (agent.CurrentMessageID != 0) throw Error("Agent 正在响应时不能删除");
    repository_->seam.at("delete");
    repository_->Delete(agent.ID);
    tokenChanged(agent.ID);
    cancelLivenessTimeout(agent.ID);
    // Sent straight to the broker with the row as read before deletion, so the status hook does
    // not run for a deleted agent.
    broker_->publish({"delete", agent, agent.Status, nullptr});
    return true;
}

db::PageResult<Agent> AgentService::Page(const std::optional<AgentPageParams>& filter) {
    AgentPageParams f;
    if (filter) {
        f = *filter;
        f.keyword = std::string(toolkit::trimSpace(f.keyword));
        // Trimmed and uppercased before the comparison, so " busy " is accepted as "BUSY". An
        // empty status passes the check as no status filter.
        f.status = toolkit::asciiUpper(std::string(toolkit::trimSpace(f.status)));
        if (!f.status.empty() && f.status != kAgentOnline && f.status != kAgentBusy && f.status != kAgentOffline &&
            f.status != kAgentDisabled)
            throw Error("Agent 状态无效");
    }
    return repository_->Page(f);
}

AgentDetail AgentService::Get(int64_t id) {
    requireId(id);
    AgentDetail out;
    // Comes first because it throws for an unknown ID, before either history is queried.
    out.agent = repository_->Get(id);
    out.heartbeats = repository_->RecentHeartbeats(id, 100);
    out.conversations = repository_->RecentConversations(id, 50);
    return out;
}

Agent AgentService::Status(int64_t id) {
    requireId(id);
    return repository_->Get(id);
}

// ---- liveness ---------------------------------------------------------------

void AgentService::StartLivenessTracking() {
    // Arms timers for agents already active in the database. One whose timeout has passed gets a
    // delay of zero and expires straight away.
    for (const Agent& a : repository_->ActiveAgents()) scheduleLivenessTimeout(a.ID, a.LastSeenAt);
}

void AgentService::StopLivenessTracking() {
    std::lock_guard lock(livenessMu_);
    for (auto& [id, record] : timers_) timerQueue_.cancel(record->timer);
    timers_.clear();
}

void AgentService::scheduleLivenessTimeout(int64_t agentId, int64_t lastSeenAt) {
    if (agentId == 0) return;
    // Worked out before the lock, so the supplied clock and timeout functions never run under
    // `livenessMu_`.
    auto delay = livenessDelay(lastSeenAt);

    std::lock_guard lock(livenessMu_);
    auto it = timers_.find(agentId);
    // Completions may arrive out of order: with a timer armed for 5000, a late call for 4000 is
    // dropped. An equal time arms the timer again.
    if (it != timers_.end() && it->second->lastSeenAt > lastSeenAt) return;  // a newer sign of life wins
    auto record = std::make_shared<LivenessRecord>();
    record->lastSeenAt = lastSeenAt;
    // The callback carries its own record as identity. Even with a zero delay it waits for
    // `livenessMu_` in `expireAgent`, by which time the map holds this record.
    record->timer = timerQueue_.after(
        delay, [this, agentId, lastSeenAt, record] { expireAgent(agentId, lastSeenAt, record); });
    if (it != timers_.end()) {
        timerQueue_.cancel(it->second->timer);
        it->second = record;
    } else {
        timers_.emplace(agentId, record);
    }
}

void AgentService::cancelLivenessTimeout(int64_t agentId) {
    std::lock_guard lock(livenessMu_);
    auto it = timers_.find(agentId);
    if (it == timers_.end()) return;
    timerQueue_.cancel(it->second->timer);
    timers_.erase(it);
}

std::chrono::milliseconds AgentService::livenessDelay(int64_t lastSeenAt) const {
    // With a timeout of 30000 ms and a last sign of life 12000 ms ago, 18000 ms remain. Overdue
    // agents get 0 rather than a negative delay.
    auto left = livenessTimeout() - std::chrono::milliseconds(clock_() - lastSeenAt);
    return std::max(left, std::chrono::milliseconds(0));
}

std::optional<int64_t> AgentService::livenessArmedFor(int64_t agentId) const {
    std::lock_guard lock(livenessMu_);
    auto it = timers_.find(agentId);
    if (it == timers_.end()) return std::nullopt;
    return it->second->lastSeenAt;
}

std::size_t AgentService::livenessTimers() const {
    std::lock_guard lock(livenessMu_);
    return timers_.size();
}

void AgentService::expireAgent(int64_t agentId, int64_t lastSeenAt, const std::shared_ptr<LivenessRecord>& record) {
    {
        std::lock_guard lock(livenessMu_);
        auto it = timers_.find(agentId);
        // Cancelling may come too late for a callback already started. Comparing records, not just
        // IDs, keeps such a callback from removing its successor's timer.
        if (it == timers_.end() || it->second != record) return;  // replaced or cancelled
        timers_.erase(it);
    }
    try {
        // Runs without the lock, so a heartbeat can slip in after the erase. The write is bound to
        // `lastSeenAt`, so it then yields no change and the agent stays as it is.
        auto change = repository_->MarkAgentOffline(agentId, lastSeenAt, clock_());
        if (!change) return;
        tokenChanged(agentId);
        publishAgent(change->agent, change->previousStatus);
    } catch (const std::exception& e) {
        log::error("mark remote agent offline after heartbeat timeout",
                   {{"agentId", std::to_string(agentId)}, {"error", e.what()}});
    }
}

// ---- events -------------------------------------------------------------------

void AgentService::SetStatusChangeHandler(StatusChangeHandler handler) {
    std::unique_lock lock(hookMu_);
    hook_ = std::move(handler);
}

void AgentService::SetTokenChangeHandler(TokenChangeHandler handler) {
    std::unique_lock lock(hookMu_);
    tokenHook_ = std::move(handler);
}

void AgentService::tokenChanged(int64_t agentId) {
    ++tokenChanges_;
    TokenChangeHandler hook;
    {
        std::shared_lock lock(hookMu_);
        // Copied under the lock and called outside it, so a slow hook doesn't block others and a
        // hook may itself set a handler.
        hook = tokenHook_;
    }
    if (hook) hook(agentId);
}

void AgentService::publishAgent(const Agent& agent, const std::string& previousStatus) {
    broker_->publish({"upsert", agent, previousStatus, nullptr});
    // The broker hears of each upsert, the hook only of real changes: busy to online calls it,
    // while a heartbeat that leaves an agent online does not.
    if (previousStatus.empty() || previousStatus == agent.Status) return;
    StatusChangeHandler hook;
    {
        std::shared_lock lock(hookMu_);
        hook = hook_;
    }
    if (hook) hook(agent, previousStatus);
}

void AgentService::publishAgentByID(int64_t agentId, const std::string& previousStatus) {
    Agent agent;
    try {
        agent = repository_->Get(agentId);
    } catch (const std::exception& e) {
        // A failed read costs just the event: it is logged and not passed on to the caller.
        log::warn("failed to load remote agent for status event",
                  {{"agentId", std::to_string(agentId)}, {"error", e.what()}});
        return;
    }
    publishAgent(agent, previousStatus);
}

}  // namespace dv::remoteagent
