#include "app/apps/remote-agent/service/agent_repository.h"

#include <algorithm>
#include <bit>
#include <unordered_map>
#include <unordered_set>

#include "core/db/db.h"
#include "core/db/prepared.h"
#include "core/error.h"

namespace dv::remoteagent {

namespace {

const std::vector<std::string> kLiveStatuses = {std::string(kAgentOnline), std::string(kAgentBusy)};

// Rows of this subsystem are deleted for real, live rows only.
template <class T>
db::Query<T> hardDelete(db::Executor& ex) {
    return ex.query<T>().unscoped().where("deleted_at = 0");
}

bool isFinalMessage(std::string_view status) {
    return status == kMessageCompleted || status == kMessageFailed || status == kMessageCancelled;
}

}  // namespace

Agent AgentRepository::FindByRegistrationTokenHash(std::string_view digest) {
    return db::GetDB().query<Agent>().whereEq("registration_token_hash", digest).orderBy("id").first();
}

Agent AgentRepository::FindByKey(std::string_view key) {
    return db::GetDB().query<Agent>().whereEq("agent_key", key).orderBy("id").first();
}

Agent AgentRepository::FindByTokenHash(std::string_view digest) {
    // Every agent request authenticates, a waiting poll first of all: kept
    // prepared, SQLite does not parse it each time (the parser also runs
    // deeper into the worker's stack than the read, pages that then stay
    // resident for the whole wait).
    auto& d = db::GetDB();
    return db::firstPrepared(d, d.query<Agent>().whereEq("token_hash", digest).orderBy("id"));
}

Agent AgentRepository::Get(int64_t id) { return db::GetDB().getById<Agent>(id); }

bool AgentRepository::UpdateRegistration(const Agent& a, int64_t held) {
    return db::GetDB()
               .query<Agent>()
               .where("id = ? AND status <> ? AND agent_key = ? AND registration_token_hash = ? AND "
                      "current_message_id = ?",
                      a.ID, kAgentDisabled, a.AgentKey, a.RegistrationTokenHash, held)
               .update({{"token_hash", a.TokenHash},
                        {"ip_address", a.IPAddress},
                        {"hostname", a.Hostname},
                        {"operating_system", a.OperatingSystem},
                        {"architecture", a.Architecture},
                        {"cpu_info", a.CPUInfo},
                        {"memory_total", a.MemoryTotal},
                        {"codex_version", a.CodexVersion},
                        {"agent_version", a.AgentVersion},
                        {"status", a.Status},
                        {"current_message_id", a.CurrentMessageID},
                        {"last_seen_at", a.LastSeenAt},
                        {"updated_at", a.UpdatedAt}}) > 0;
}

namespace {

// The agents of the batch's token digests, each read as FindByTokenHash
// reads it (the first live match by ID), with one statement for the batch
// rather than one a heartbeat; then every `fill` given its row, in arrival
// order. A second heartbeat of one agent starts from the row as the first
// leaves it, as if it had been read after the first was written.
void fillByToken(db::Tx& tx, std::vector<HeartbeatWrite>& batch) {
    std::vector<std::string> digests;
    for (const auto& w : batch)
        if (w.fill) digests.push_back(w.tokenHash);
    if (digests.empty()) return;
    std::sort(digests.begin(), digests.end());
    digests.erase(std::unique(digests.begin(), digests.end()), digests.end());
    std::unordered_map<std::string, Agent> byToken;
    // Lists of a power of two, the last digest repeated to fill one: every
    // batch reads with one of ten texts, each kept prepared, where a text
    // of its own length was parsed and planned for nearly every batch.
    constexpr size_t kChunk = 512;
    for (size_t i = 0; i < digests.size(); i += kChunk) {
        std::vector<std::string> part(digests.begin() + i, digests.begin() + std::min(digests.size(), i + kChunk));
        part.resize(std::bit_ceil(part.size()), part.back());
        for (auto& a : db::allPrepared(tx, tx.query<Agent>().whereIn("token_hash", part).orderBy("id")))
            byToken.try_emplace(a.TokenHash, std::move(a));
    }
    for (auto& w : batch) {
        if (!w.fill) continue;
        std::optional<Agent> found;
        if (auto it = byToken.find(w.tokenHash); it != byToken.end()) found = it->second;
        try {
            w.fill(std::move(found), w);
        } catch (...) {
            w.refused = std::current_exception();
            continue;
        }
        if (auto it = byToken.find(w.tokenHash); it != byToken.end()) it->second = w.agent;
    }
}

// The heartbeats' agent rows with one UPDATE ... FROM (VALUES ...) on
// PostgreSQL, where every statement is a round trip, rather than one a row;
// the VALUES go by ID (`order`), which a nested loop over them by primary
// key, the plan for such a list, locks in, as the single-row updates did.
// An agent twice in the batch is written once, with its last heartbeat's
// facts: what the second of two single-row updates leaves. Answers the IDs
// written.
std::unordered_set<int64_t> updateAgentRowsTogether(db::Tx& tx, const std::vector<HeartbeatWrite>& batch,
                                                    const std::vector<size_t>& order) {
    std::vector<size_t> last;  // one heartbeat an agent, by ID
    for (size_t i : order) {
        if (!last.empty() && batch[last.back()].agent.ID == batch[i].agent.ID) last.back() = i;
        else last.push_back(i);
    }
    constexpr size_t kColumns = 9;
    const size_t rowsAStatement = std::max<size_t>(1, (tx.paramLimit() - 1) / kColumns);
    const std::string table = tx.quote(Agent::table().name());
    std::unordered_set<int64_t> written;
    for (size_t from = 0; from < last.size(); from += rowsAStatement) {
        size_t to = std::min(last.size(), from + rowsAStatement);
        db::Stmt st;
        st.append("UPDATE " + table +
                  " SET ip_address = v.ip_address, cpu_usage = v.cpu_usage, memory_used = v.memory_used,"
                  " codex_version = v.codex_version, status = v.status, last_seen_at = v.last_seen_at,"
                  " updated_at = v.updated_at FROM (VALUES ");
        for (size_t k = from; k < to; ++k) {
            const Agent& a = batch[last[k]].agent;
            st.append(k == from ? "(" : ", (");
            st.append("CAST(? AS bigint), CAST(? AS text), CAST(? AS numeric), CAST(? AS bigint), CAST(? AS text),"
                      " CAST(? AS text), CAST(? AS bigint), CAST(? AS bigint), CAST(? AS text))",
                      {a.ID, a.IPAddress, a.CPUUsage, a.MemoryUsed, a.CodexVersion, a.Status, a.LastSeenAt,
                       a.UpdatedAt, a.TokenHash});
        }
        st.append(") AS v (id, ip_address, cpu_usage, memory_used, codex_version, status, last_seen_at, updated_at,"
                  " token_hash) WHERE " + table + ".id = v.id AND " + table + ".token_hash = v.token_hash AND " +
                      table + ".status <> ? AND " + table + ".deleted_at = 0 RETURNING " + table + ".id",
                  {kAgentDisabled});
        tx.fetch(st, 1, [&](const db::Row& r) {
            int64_t id = 0;
            db::detail::Field<int64_t>::fromText(id, r.at(0));
            written.insert(id);
        });
    }
    return written;
}

}  // namespace

std::vector<bool> AgentRepository::RecordHeartbeats(std::vector<HeartbeatWrite>& batch) {
    std::vector<bool> written(batch.size(), false);
    db::GetDB().transaction([&](db::Tx& tx) {
        std::fill(written.begin(), written.end(), false);
        for (auto& w : batch) w.refused = nullptr;
        fillByToken(tx, batch);
        seam.at("heartbeat");
        // The agent rows in ID order: batches of two instances lock them in
        // one order. Each is written only while it holds the token it was
        // read by: a rotation, disconnection or registration that committed
        // since the read wins.
        std::vector<size_t> order;
        for (size_t i = 0; i < batch.size(); ++i)
            if (!batch[i].refused) order.push_back(i);
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return batch[a].agent.ID < batch[b].agent.ID; });
        std::vector<Heartbeat> samples;
        const bool together = tx.dialect() == db::Dialect::Postgres;
        std::unordered_set<int64_t> tookTogether;
        if (together) tookTogether = updateAgentRowsTogether(tx, batch, order);
        for (size_t i : order) {
            const Agent& a = batch[i].agent;
            // One fixed text for every row of every batch: prepared once.
            int64_t n = together ? static_cast<int64_t>(tookTogether.contains(a.ID))
                                 : tx.query<Agent>()
                                       .where("id = ? AND token_hash = ? AND status <> ?", a.ID, a.TokenHash,
                                              kAgentDisabled)
                                       .updatePrepared({{"ip_address", a.IPAddress},
                                                        {"cpu_usage", a.CPUUsage},
                                                        {"memory_used", a.MemoryUsed},
                                                        {"codex_version", a.CodexVersion},
                                                        {"status", a.Status},
                                                        {"last_seen_at", a.LastSeenAt},
                                                        {"updated_at", a.UpdatedAt}});
            if (n == 0) continue;
            written[i] = true;
            samples.push_back(batch[i].sample);
        }
        if (!samples.empty()) tx.createBatch(samples);
    });
    return written;
}

bool AgentRepository::Disconnect(int64_t id, const std::string& tokenHash, int64_t now) {
    return db::GetDB()
               .query<Agent>()
               .where("id = ? AND token_hash = ?", id, tokenHash)
               .update({{"status", kAgentOffline}, {"token_hash", ""}, {"updated_at", now}}) > 0;
}

bool AgentRepository::RecoverInterruptedTurn(int64_t agentId, int64_t messageId, int64_t now) {
    bool queued = false;
    db::GetDB().transaction([&](db::Tx& tx) {
        queued = false;
        // Locked before they are judged, message then command, as pause,
        // cancel and a result take them.
        auto msg = tx.query<Message>()
                       .where("id = ? AND agent_id = ? AND role = ?", messageId, agentId, kRoleAssistant)
                       .forUpdate()
                       .first();
        auto release = [&] {
            tx.query<Agent>()
                .where("id = ? AND current_message_id = ?", agentId, messageId)
                .update({{"current_message_id", 0}, {"updated_at", now}});
        };
        if (isFinalMessage(msg.Status)) return release();
        auto cmd = tx.query<Command>()
                       .where("assistant_message_id = ? AND agent_id = ?", messageId, agentId)
                       .orderBy("id")
                       .forUpdate()
                       .first();
        seam.at("recover");
        if (cmd.Status == kCommandCancelled || msg.Status == kMessageCancelling) {
            tx.query<Message>().whereEq("id", messageId).update(
                {{"status", kMessageCancelled}, {"error_message", kTaskCancelledText}, {"updated_at", now}});
            return release();
        }
        if (cmd.Status == kCommandPauseRequested || cmd.Status == kCommandPaused) {
            tx.query<Message>().whereEq("id", messageId).update({{"status", kMessagePaused}, {"updated_at", now}});
            tx.query<Command>().whereEq("id", cmd.ID).update({{"status", kCommandPaused}, {"updated_at", now}});
            return release();
        }
        hardDelete<MessageChunk>(tx).where("message_id = ?", messageId).remove();
        tx.query<Message>().whereEq("id", messageId).update(
            {{"status", kMessagePending}, {"content", ""}, {"error_message", ""}, {"updated_at", now}});
        std::vector<std::string> requeueable = {std::string(kCommandPending), std::string(kCommandDispatched),
                                                std::string(kCommandAcknowledged)};
        int64_t n = tx.query<Command>()
                        .where("assistant_message_id = ? AND agent_id = ?", messageId, agentId)
                        .whereIn("status", requeueable)
                        .update({{"status", kCommandPending},
                                 {"dispatched_at", 0},
                                 {"acknowledged_at", 0},
                                 {"updated_at", now}});
        if (n == 0) throw Error("中断的会话命令无法恢复");
        queued = true;
    });
    return queued;
}

bool AgentRepository::IsRunningTurn(int64_t agentId, int64_t messageId) {
    std::vector<std::string> running = {std::string(kMessagePending), std::string(kMessageStreaming),
                                        std::string(kMessagePausing), std::string(kMessageCancelling)};
    return db::GetDB()
        .query<Message>()
        .where("id = ? AND agent_id = ? AND role = ?", messageId, agentId, kRoleAssistant)
        .whereIn("status", running)
        .exists();
}

std::vector<Agent> AgentRepository::ActiveAgents() {
    return db::GetDB().query<Agent>().whereIn("status", kLiveStatuses).orderBy("id").all();
}

std::optional<AgentRepository::OfflineChange> AgentRepository::MarkAgentOffline(int64_t id, int64_t lastSeenAt,
                                                                                 int64_t now) {
    auto& d = db::GetDB();
    auto seen = [&] {
        return d.query<Agent>().where("id = ? AND last_seen_at <= ?", id, lastSeenAt).whereIn("status", kLiveStatuses);
    };
    auto agent = seen().find();
    if (!agent) return std::nullopt;
    int64_t n = seen().update({{"status", kAgentOffline}, {"token_hash", ""}, {"updated_at", now}});
    if (n == 0) return std::nullopt;
    OfflineChange change{*agent, agent->Status};
    change.agent.Status = kAgentOffline;
    change.agent.TokenHash.clear();
    change.agent.UpdatedAt = now;
    return change;
}

void AgentRepository::Create(Agent& agent) { db::GetDB().create(agent); }

bool AgentRepository::UpdateConfiguration(const Agent& a) {
    // The key stays fixed once the agent registered, also when it registered
    // after the caller read it.
    return db::GetDB().query<Agent>().where("id = ? AND (hostname = '' OR agent_key = ?)", a.ID, a.AgentKey).update(
        {{"agent_key", a.AgentKey},
         {"name", a.Name},
         {"workspace_root", a.WorkspaceRoot},
         {"codex_command", a.CodexCommand},
         {"codex_args", db::detail::Field<std::vector<std::string>>::toValue(a.CodexArgs)},
         {"claude_command", a.ClaudeCommand},
         {"claude_args", db::detail::Field<std::vector<std::string>>::toValue(a.ClaudeArgs)},
         {"poll_wait_seconds", a.PollWaitSeconds},
         {"request_timeout_seconds", a.RequestTimeoutSeconds},
         {"log_file", a.LogFile},
         {"updated_at", a.UpdatedAt}}) > 0;
}

bool AgentRepository::UpdateRegistrationToken(int64_t id, const std::string& digest, int64_t now) {
    // A registration that committed since the caller's check made the agent
    // online: the rotation is refused rather than leave it online with no
    // token, or with a token of the old file.
    std::vector<std::string> resting = {std::string(kAgentOffline), std::string(kAgentDisabled)};
    return db::GetDB()
               .query<Agent>()
               .whereEq("id", id)
               .whereIn("status", resting)
               .update({{"registration_token_hash", digest}, {"token_hash", ""}, {"updated_at", now}}) > 0;
}

int64_t AgentRepository::SetStatus(int64_t id, std::string_view status, int64_t now) {
    auto q = db::GetDB().query<Agent>().whereEq("id", id);
    if (status != kAgentDisabled) return q.update({{"status", status}, {"updated_at", now}});
    // A turn created after the caller's check still holds the agent: the
    // condition keeps a disabled agent from ever holding one.
    return q.where("current_message_id = 0").update({{"status", status}, {"token_hash", ""}, {"updated_at", now}});
}

void AgentRepository::Delete(int64_t id) {
    try {
        db::GetDB().transaction([&](db::Tx& tx) {
            // A send under way holds its conversation: this waits for it, and
            // then finds the agent busy.
            hardDelete<Conversation>(tx).where("agent_id = ?", id).remove();
            hardDelete<Message>(tx).where("agent_id = ?", id).forUpdate().select<int64_t>("id");
            hardDelete<MessageChunk>(tx)
                .where("message_id IN (SELECT id FROM dv_remote_agent_message WHERE agent_id = ?)", id)
                .remove();
            hardDelete<Message>(tx).where("agent_id = ?", id).remove();
            hardDelete<Command>(tx).where("agent_id = ?", id).remove();
            if (hardDelete<Agent>(tx).where("id = ? AND current_message_id = 0", id).remove() == 0)
                throw Error("Agent 正在响应时不能删除");
            hardDelete<Heartbeat>(tx).where("agent_id = ?", id).remove();
            // Created while this ran, by a create that took the agent's row
            // before this did.
            hardDelete<Conversation>(tx).where("agent_id = ?", id).remove();
        });
    } catch (const db::Deadlock&) {
        // What it lost every attempt to can only be a turn's transaction.
        throw Error("Agent 正在响应时不能删除");
    }
}

db::PageResult<Agent> AgentRepository::Page(const AgentPageParams& filter) {
    auto q = db::GetDB().query<Agent>();
    if (!filter.status.empty()) q.whereEq("status", filter.status);
    if (!filter.keyword.empty()) {
        // The keyword's own "%" and "_" stay wildcards, as in the other lists.
        std::string like = "%" + filter.keyword + "%";
        q.where("name LIKE ? OR agent_key LIKE ? OR hostname LIKE ? OR ip_address LIKE ?", like, like, like, like);
    }
    return q.orderBy("created_at DESC").page(filter.PageInfo);
}

std::vector<Heartbeat> AgentRepository::RecentHeartbeats(int64_t id, int64_t limit) {
    return db::GetDB().query<Heartbeat>().whereEq("agent_id", id).orderBy("occurred_at DESC").limit(limit).all();
}

std::vector<Conversation> AgentRepository::RecentConversations(int64_t id, int64_t limit) {
    return db::GetDB()
        .query<Conversation>()
        .whereEq("agent_id", id)
        .orderBy("pinned DESC, pinned_at DESC, last_message_at DESC")
        .limit(limit)
        .all();
}

}  // namespace dv::remoteagent
