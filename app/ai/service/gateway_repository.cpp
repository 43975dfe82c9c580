/*
 * Serves a gateway call's database work: it matches presented keys through the in-memory index,
 * loads enabled routing rows, and records finished calls. A call's usage is first folded into a
 * delta, which is written as relative SQL additions and then applied to the index's copy of the
 * row. Both recording paths hold the index's usage mutex over those two steps, database first, so
 * a failed write leaves the held rows unchanged. The dashboard summary is put together from
 * separate counts and grouped queries over the call log. The database handle is asked for again on
 * each operation, so a repository may be built before start-up has set it.
 */
#include "app/ai/service/gateway_repository.h"

#include <algorithm>
#include <unordered_map>

#include "app/ai/service/keys/access_token_index.h"
#include "app/ai/service/pricing.h"
#include "toolkit/strings.h"
#include "app/ai/service/vault.h"
#include "core/db/db.h"
#include "core/db/probe.h"
#include "core/error.h"
#include "toolkit/crypto.h"

namespace dv::ai {

namespace {

constexpr int64_t kMaxTokenCount = 2147483647;

// Turns a negative count into 0 and cuts a larger one to 2147483647. With that bound, an int64_t
// total would need more than four billion calls at the limit before it could overflow.
int64_t boundCount(int64_t n) { return n <= 0 ? 0 : std::min(n, kMaxTokenCount); }

std::string num(int64_t v) { return std::to_string(v); }

// Opens a stored key text; nullopt for digest-only rows and texts the vault
// cannot open.
std::optional<std::string> openKey(CredentialVault& vault, const std::string& stored) {
    // The length is compared with the prefix before the text is examined, so a short or empty
    // stored value ends here and never reaches the vault.
    if (stored.size() < kEncryptedPrefix.size() || !isEncryptedCredential(stored)) return std::nullopt;
    try {
        return vault.Decrypt(stored);
    } catch (const std::exception&) {
        // One text that cannot be opened counts as no match, so a scan over many keys goes on to
        // the next row instead of ending with an exception.
        return std::nullopt;
    }
}

}  // namespace

// hasDB() is asked first, so before start-up the caller gets a null pointer that it can turn into
// its own answer: database() throws on it, FindHeldAccessToken returns false.
db::Database* globalDatabase() { return db::hasDB() ? &db::GetDB() : nullptr; }

std::optional<AccessToken> matchAccessToken(db::Database& db, CredentialVault& vault, AccessTokenIndex& index,
                                            const std::vector<std::string>& candidates) {
    // Leaves before the index is asked, so an empty list causes no refresh, and front() below
    // always has an element.
    if (candidates.empty()) return std::nullopt;
    return index.find(db, vault, std::string(toolkit::trimSpace(candidates.front())));
}

// Folds one call into the running delta. A failed call changes just the latest use and the failure
// count; its tokens and cost are left out, so a delta made of failures alone has zero totals.
void AccessTokenUsageDelta::add(const AccessTokenUsageRecord& call) {
    // The maximum, because calls may be added in another order than they finished: times 200 and
    // then 150 leave 200.
    LastUsedAt = std::max(LastUsedAt, call.OccurredAt);
    if (!call.Success) {
        ++FailureCount;
        return;
    }
    ++SuccessCount;
    InputTokens += boundCount(call.InputTokens);
    OutputTokens += boundCount(call.OutputTokens);
    ReasoningTokens += boundCount(call.ReasoningTokens);
    CacheReadTokens += boundCount(call.CacheReadTokens);
    CacheWriteTokens += boundCount(call.CacheWriteTokens);
    // Clamping to 0..kMaxMicroUSD first keeps the subtraction in the next line from going negative
    // or overflowing.
    const int64_t cost = std::clamp<int64_t>(call.EffectiveCostMicroUSD, 0, kMaxMicroUSD);
    // The total is compared with the room left instead of being added first, so the sum cannot
    // overflow. With a total 3 below the cap and a cost of 5, the test holds and the total becomes
    // the cap.
    CostMicroUSD = CostMicroUSD >= kMaxMicroUSD - cost ? kMaxMicroUSD : CostMicroUSD + cost;
}

// Must stay in step with addUsage(), or the held row drifts from the stored one until it is read
// again. Tokens are added here without a test on SuccessCount, which gives the same result for
// deltas built by add(), since failures bring no tokens.
void addUsageTo(AccessToken& row, const AccessTokenUsageDelta& u) {
    row.LastUsedAt = u.LastUsedAt;
    row.FailureCount += u.FailureCount;
    row.SuccessCount += u.SuccessCount;
    row.PromptTokensTotal += u.InputTokens;
    row.CompletionTokensTotal += u.OutputTokens;
    row.ReasoningTokensTotal += u.ReasoningTokens;
    row.CacheReadTokensTotal += u.CacheReadTokens;
    row.CacheWriteTokensTotal += u.CacheWriteTokens;
    const int64_t cost = u.CostMicroUSD;
    // No spend leaves both amounts as they are, as the UPDATE omits both spend columns in this
    // case.
    if (cost <= 0) return;
    // Micro-dollars to dollars: 1500000 becomes 1.5. The same spend is kept as an exact integer
    // and as a floating amount, each with its own cap.
    const double usd = static_cast<double>(cost) / 1000000.0;
    row.UsedMicroUsd = row.UsedMicroUsd >= kMaxMicroUSD - cost ? kMaxMicroUSD : row.UsedMicroUsd + cost;
    row.UsedAmount = row.UsedAmount >= kMaxUSD - usd ? kMaxUSD : row.UsedAmount + usd;
}

namespace {

// One UPDATE of the key's row; every addition and cap is evaluated by the
// database, so concurrent writers of one key never lose an update.
void addUsage(db::Executor& ex, const AccessTokenUsageDelta& u) {
    using Set = std::vector<std::pair<std::string, db::Arg>>;
    // updated_at stays: usage is no edit of the key.
    Set set{{"last_used_at", u.LastUsedAt}, {"updated_at", db::expr("updated_at")}};
    // Zero parts are left out, so the statement names just the columns that change. The test is on
    // whether there is a part, not on its size, which keeps the number of different SQL texts
    // small.
    if (u.FailureCount > 0) set.insert(set.end(), {{"failure_count", db::expr("failure_count + ?", u.FailureCount)}});
    // Tokens come from successful calls alone, so they share this one test; a delta of failures
    // leaves all the token columns out.
    if (u.SuccessCount > 0) {
        set.insert(set.end(),
                   {{"success_count", db::expr("success_count + ?", u.SuccessCount)},
                    {"prompt_tokens_total", db::expr("prompt_tokens_total + ?", u.InputTokens)},
                    {"completion_tokens_total", db::expr("completion_tokens_total + ?", u.OutputTokens)},
                    {"reasoning_tokens_total", db::expr("reasoning_tokens_total + ?", u.ReasoningTokens)},
                    {"cache_read_tokens_total", db::expr("cache_read_tokens_total + ?", u.CacheReadTokens)},
                    {"cache_write_tokens_total", db::expr("cache_write_tokens_total + ?", u.CacheWriteTokens)}});
    }
    const int64_t cost = u.CostMicroUSD;
    if (cost > 0) {
        // Both spend columns add the cost and stop at their caps.
        const double usd = static_cast<double>(cost) / 1000000.0;
        // The threshold is worked out here and bound as a value, but it is compared with the
        // amount the row holds when the UPDATE runs. With a cost of 5, a row at the cap less 3 is
        // set to the cap, and one at the cap less 10 goes to the cap less 5.
        set.insert(set.end(),
                   {{"used_micro_usd", db::expr("CASE WHEN used_micro_usd >= ? THEN ? ELSE used_micro_usd + ? END",
                                                kMaxMicroUSD - cost, kMaxMicroUSD, cost)},
                    {"used_amount", db::expr("CASE WHEN used_amount >= ? THEN ? ELSE used_amount + ? END",
                                             kMaxUSD - usd, kMaxUSD, usd)}});
    }
    // Once a flush: a handful of texts, each kept prepared, not parsed anew.
    ex.query<AccessToken>().where("id = ?", u.TokenID).updatePrepared(set);
}

}  // namespace

// The vault is shared, but the index is held as a plain pointer and never deleted here, so an
// index passed in must outlive the repository.
OrmGatewayRepository::OrmGatewayRepository(DatabaseProvider db, std::shared_ptr<CredentialVault> vault,
                                           AccessTokenIndex* index)
    : db_(std::move(db)),
      vault_(vault ? std::move(vault) : newAESCredentialVault()),
      index_(index ? index : &accessTokenIndex()) {}

// Asks the provider each time and keeps nothing, so a handle set later is picked up by the next
// operation. The reference returned is never null; a missing database or an empty provider throws.
db::Database& OrmGatewayRepository::database() {
    db::Database* d = db_ ? db_() : nullptr;
    if (!d) throw Error(kDatabaseNotReady);
    return *d;
}

// Gets all three windows from one query: the WHERE clause takes the widest window, and a
// conditional sum for each window counts the rows recent enough for it. A call three hours old
// counts in all three, one two days old just in the seven-day sum.
dv::ai::AccessTokenCostWindows OrmGatewayRepository::AccessTokenCostWindows(int64_t tokenId, int64_t nowMs) {
    auto& d = database();
    auto sum = [](int64_t from) {
        return "COALESCE(SUM(CASE WHEN created_at >= " + num(from) + " THEN cost_micro_usd ELSE 0 END), 0)";
    };
    auto st = d.query<CallLog>()
                  .where("access_token_id = ? AND success = ? AND created_at >= ?", tokenId, 1,
                         nowMs - kSevenDayWindowMs)
                  .selectStmt(sum(nowMs - kFiveHourWindowMs) + " AS five_hour_micro_usd, " +
                              sum(nowMs - kDayWindowMs) + " AS day_micro_usd, " + sum(nowMs - kSevenDayWindowMs) +
                              " AS seven_day_micro_usd");
    dv::ai::AccessTokenCostWindows out;
    // The columns are read by position, so the indexes must follow the order of the sums in the
    // select text. COALESCE makes a key without calls read as 0, not NULL.
    d.fetch(st, 3, [&](const db::Row& r) {
        db::detail::Field<int64_t>::fromText(out.FiveHourMicroUSD, r.at(0));
        db::detail::Field<int64_t>::fromText(out.DayMicroUSD, r.at(1));
        db::detail::Field<int64_t>::fromText(out.SevenDayMicroUSD, r.at(2));
    });
    return out;
}

// The empty check comes before database(), so having nothing to write succeeds even while no
// database is set.
void OrmGatewayRepository::CreateCallLogs(std::vector<CallLog>& logs) {
    if (logs.empty()) return;
    database().createBatch(logs);
}

// database() stands outside the try block, so an uninitialised database keeps its own error and is
// not reported as a key that was not found.
AccessToken OrmGatewayRepository::FindAccessToken(const std::vector<std::string>& candidates) {
    auto& d = database();
    if (candidates.empty()) throw Error(kNotFound);
    std::optional<AccessToken> found;
    try {
        found = matchAccessToken(d, *vault_, *index_, candidates);
    } catch (const std::exception&) {
        throw Error(kNotFound);  // the database's error is not passed on
    }
    if (!found) throw Error(kNotFound);
    // *found is an lvalue, so without the move the row would be copied.
    return std::move(*found);
}

bool OrmGatewayRepository::FindHeldAccessToken(const std::vector<std::string>& candidates,
                                               std::optional<AccessToken>& found) {
    db::Database* d = db_ ? db_() : nullptr;
    if (!d) return false;  // the blocking look-up gives the error
    if (candidates.empty()) {
        // No candidate means no key, which is a complete answer: found is cleared and true
        // returned, unlike the false above, which sends the caller to the blocking look-up.
        found.reset();
        return true;
    }
    return index_->findHeld(*d, *vault_, std::string(toolkit::trimSpace(candidates.front())), found);
}

// Decrypts each enabled row until one equals the trimmed text, so its cost grows with the number
// of keys. Rows that openKey() cannot open are passed over.
std::optional<AccessToken> OrmGatewayRepository::scanAccessTokens(const std::string& candidate) {
    auto rows = database().query<AccessToken>().where("status = ?", 1).all();
    std::string text(toolkit::trimSpace(candidate));
    for (auto& row : rows) {
        auto plain = openKey(*vault_, row.Token);
        if (plain && *plain == text) return std::move(row);
    }
    return std::nullopt;
}

AccessToken OrmGatewayRepository::FindAccessTokenByID(int64_t id) {
    return database().query<AccessToken>().where("id = ? AND status = ?", id, 1).orderBy("id").limit(1).first();
}

RouteConfig OrmGatewayRepository::LoadRouteConfig() {
    auto& d = database();
    RouteConfig out;
    // Higher priority comes first, then greater weight, and the older channel leads when both are
    // equal.
    out.Channels = d.query<Channel>().where("status = ?", 1).orderBy("priority DESC, weight DESC, created_at ASC").all();
    out.Providers = d.query<Provider>().where("status = ?", 1).all();
    out.Accounts = d.query<ChannelAccount>().where("status = ?", 1).orderBy("created_at ASC").all();
    out.Proxies = d.query<Proxy>().where("status = ?", 1).all();
    return out;
}

void OrmGatewayRepository::Ping() {
    // On the handle's probe connection: health is answered whatever holds the pool's.
    auto rows = db::probe(database()).raw<int64_t>("SELECT 1");
    // Exactly one row holding 1 passes; an empty or odd answer throws even though the query itself
    // succeeded.
    if (rows.size() != 1 || std::get<0>(rows.front()) != 1) throw Error("数据库健康检查返回异常结果");
}

// Sends a single call through the same delta as a batch, so the bounds and caps of add() and
// addUsage() apply to it too.
void OrmGatewayRepository::RecordAccessTokenUsage(const AccessTokenUsageRecord& record) {
    AccessTokenUsageDelta u;
    u.TokenID = record.TokenID;
    u.add(record);
    u.LastUsedAt = record.OccurredAt;
    auto& d = database();
    // Held until the index has been updated too, so two recorders cannot write the row in one
    // order and the held copy in the other. That matters for the last use, which is overwritten
    // and not added up.
    std::lock_guard sync(index_->usageMutex());
    addUsage(d, u);
    index_->applyUsage({u});
}

void OrmGatewayRepository::RecordCalls(std::vector<CallLog>& logs, const std::vector<AccessTokenUsageDelta>& usage) {
    if (logs.empty() && usage.empty()) return;
    auto& d = database();
    // Keys in id order, as every path that locks several keys locks them.
    std::vector<const AccessTokenUsageDelta*> byKey;
    byKey.reserve(usage.size());
    // Pointers into the caller's list, which is neither copied nor reordered.
    for (const auto& u : usage) byKey.push_back(&u);
    // One common order keeps two transactions from each waiting for a row the other has locked. A
    // batch for keys 9 and 4 updates 4 first, and so does any other batch with both.
    std::sort(byKey.begin(), byKey.end(), [](const auto* a, const auto* b) { return a->TokenID < b->TokenID; });
    std::lock_guard sync(index_->usageMutex());
    // Logs and counters are committed together. If any statement throws, the exception also skips
    // applyUsage() below, so memory never counts usage that was not stored.
    d.transaction([&](db::Tx& tx) {
        if (!logs.empty()) tx.createBatch(logs);
        for (const auto* u : byKey) addUsage(tx, *u);
    });
    index_->applyUsage(usage);
}

GatewaySummary OrmGatewayRepository::Summary(int64_t S, int64_t E) {
    auto& d = database();
    GatewaySummary out;
    // These four counts ignore the time range and the status, so disabled entries are included.
    out.providerCount = d.query<Provider>().count();
    out.channelCount = d.query<Channel>().count();
    out.tokenCount = d.query<AccessToken>().count();
    out.proxyCount = d.query<Proxy>().count();

    const std::string range = "created_at >= ? AND created_at <= ?";
    // Both ends of the range are inclusive. Success is stored as 1 and failure as 2, so each
    // outcome is counted by its own value and not by testing for zero.
    out.callCount = d.query<CallLog>().where(range, S, E).count();
    out.successCount = d.query<CallLog>().where(range, S, E).where("success = ?", 1).count();
    out.errorCount = d.query<CallLog>().where(range, S, E).where("success = ?", 2).count();

    // These totals cover every outcome in the range, while the model and day figures below take
    // successful calls alone, so the two need not add up to the same number.
    auto sums = d.query<CallLog>().where(range, S, E).selectStmt(
        "COALESCE(SUM(total_tokens), 0), COALESCE(SUM(prompt_tokens), 0), COALESCE(SUM(completion_tokens), 0), "
        "COALESCE(SUM(reasoning_tokens), 0), COALESCE(SUM(cache_read_tokens), 0), "
        "COALESCE(SUM(cache_write_tokens), 0), COALESCE(SUM(standard_cost), 0), COALESCE(SUM(cost), 0)");
    d.fetch(sums, 8, [&](const db::Row& r) {
        using I = db::detail::Field<int64_t>;
        using F = db::detail::Field<double>;
        I::fromText(out.totalTokens, r.at(0));
        I::fromText(out.promptTokens, r.at(1));
        I::fromText(out.completionTokens, r.at(2));
        I::fromText(out.reasoningTokens, r.at(3));
        I::fromText(out.cacheReadTokens, r.at(4));
        I::fromText(out.cacheWriteTokens, r.at(5));
        F::fromText(out.standardCost, r.at(6));
        F::fromText(out.totalCost, r.at(7));
    });

    // Begins with AND, so it must follow another condition. Its two placeholders come after those
    // of the statement it is joined to, which is why S and E are the last arguments each time.
    const std::string live = " AND deleted_at = 0 AND created_at >= ? AND created_at <= ?";
    // The eight models with the most tokens; equal ones are ordered by calls and then by name, so
    // the cut is the same on each run.
    for (auto& [model, calls, tokens, cost] : d.raw<std::string, int64_t, int64_t, double>(
             "SELECT model, COUNT(*) AS call_count, COALESCE(SUM(total_tokens), 0) AS token_count, "
             "COALESCE(SUM(cost), 0) AS cost FROM dv_ai_call_log WHERE success = ? AND model <> ''" +
                 live + " GROUP BY model ORDER BY token_count DESC, call_count DESC, model ASC LIMIT 8",
             1, S, E))
        out.modelDistribution.push_back({model, calls, tokens, cost});

    // Daily trend of successful calls, grouped by local day in the database:
    // the day boundaries are local midnights worked out here, so days of 23
    // or 25 hours fall where they belong.
    auto bounds = localDayBoundaries(S, E);
    // Builds a CASE whose first true branch gives the day index. With bounds b0, b1 and b2 it
    // reads: below b1 is 0, below b2 is 1, else -1. A call exactly at b1 fails the first test and
    // falls on day 1.
    std::string bucket = "CASE";
    for (size_t i = 1; i < bounds.size(); ++i)
        bucket += " WHEN created_at < " + num(bounds[i]) + " THEN " + num(static_cast<int64_t>(i - 1));
    bucket += " ELSE -1 END";
    // Each day gets a zero entry beforehand, as the grouped query returns no row for a day without
    // calls. The position in this list is the day index used in the CASE.
    for (size_t i = 0; i + 1 < bounds.size(); ++i) out.tokenTrend.push_back({localDate(bounds[i]), 0, 0, 0, 0});
    for (auto& [day, prompt, completion, cache, total] : d.raw<int64_t, int64_t, int64_t, int64_t, int64_t>(
             "SELECT " + bucket +
                 " AS day_index, COALESCE(SUM(prompt_tokens), 0), COALESCE(SUM(completion_tokens), 0), "
                 "COALESCE(SUM(cache_read_tokens + cache_write_tokens), 0), COALESCE(SUM(total_tokens), 0) "
                 "FROM dv_ai_call_log WHERE success = ?" +
                 live + " GROUP BY 1",
             1, S, E)) {
        // Drops the -1 group, calls at or after the last boundary, before the index is used on the
        // vector.
        if (day < 0 || day >= static_cast<int64_t>(out.tokenTrend.size())) continue;
        auto& t = out.tokenTrend[static_cast<size_t>(day)];
        t.promptTokens += prompt;
        t.completionTokens += completion;
        t.cacheTokens += cache;
        t.totalTokens += total;
    }

    // Channels: calls of all outcomes, tokens, cost and latency of the
    // successful ones.
    std::vector<GatewayChannelStatistic> channels;
    std::vector<int64_t> latency;
    for (auto& [id, calls, ok, tokens, cost, lat] : d.raw<int64_t, int64_t, int64_t, int64_t, double, int64_t>(
             "SELECT channel_id, COUNT(*), COALESCE(SUM(CASE WHEN success = 1 THEN 1 ELSE 0 END), 0), "
             "COALESCE(SUM(CASE WHEN success = 1 THEN total_tokens ELSE 0 END), 0), "
             "COALESCE(SUM(CASE WHEN success = 1 THEN cost ELSE 0 END), 0), "
             "COALESCE(SUM(CASE WHEN success = 1 THEN latency_ms ELSE 0 END), 0) "
             "FROM dv_ai_call_log WHERE channel_id <> 0" +
                 live + " GROUP BY channel_id",
             S, E)) {
        GatewayChannelStatistic c;
        c.channelId = id;
        c.callCount = calls;
        c.successCount = ok;
        c.tokenCount = tokens;
        c.cost = cost;
        // A percentage: 3 successes in 4 calls give 75.
        c.successRate = calls > 0 ? static_cast<double>(ok) / static_cast<double>(calls) * 100 : 0;
        // Whole milliseconds, rounded down: 1000 ms over 3 successes is 333. A channel without a
        // success shows 0 and avoids a division by zero.
        c.avgLatencyMs = ok > 0 ? lat / ok : 0;
        channels.push_back(std::move(c));
    }
    // Most tokens first, then most calls. The id settles what is left, and as it is unique per
    // group, the ten kept do not depend on the order of the database's rows.
    std::sort(channels.begin(), channels.end(), [](const auto& a, const auto& b) {
        if (a.tokenCount != b.tokenCount) return a.tokenCount > b.tokenCount;
        if (a.callCount != b.callCount) return a.callCount > b.callCount;
        return a.channelId < b.channelId;
    });
    // Cut after sorting and before the names are fetched, so at most ten ids are looked up.
    if (channels.size() > 10) channels.resize(10);
    if (!channels.empty()) {
        std::vector<int64_t> ids;
        for (const auto& c : channels) ids.push_back(c.channelId);
        std::unordered_map<int64_t, std::string> names;
        // Unscoped, so a channel deleted since its calls were logged still appears under its name.
        for (auto& ch : d.query<Channel>().unscoped().whereIn("id", ids).all()) names[ch.ID] = ch.Name;
        for (auto& c : channels) {
            auto it = names.find(c.channelId);
            // The id stands in when the channel's row is gone or its name is empty.
            c.channelName = it != names.end() && !it->second.empty() ? it->second : num(c.channelId);
        }
    }
    out.channelStatistics = std::move(channels);
    return out;
}

// Stores the text as given, so the caller must have sealed it already. Assigning updated_at to
// itself keeps the old time, so the account does not look edited.
void OrmGatewayRepository::UpdateChannelAccountAPIKey(int64_t accountId, const std::string& sealed) {
    database().query<ChannelAccount>().where("id = ?", accountId).update(
        {{"api_key", sealed}, {"updated_at", db::expr("updated_at")}});
}

// As for the account key: the password arrives sealed, and the proxy's updated_at keeps its value.
void OrmGatewayRepository::UpdateProxyPassword(int64_t proxyId, const std::string& sealed) {
    database().query<Proxy>().where("id = ?", proxyId).update(
        {{"password", sealed}, {"updated_at", db::expr("updated_at")}});
}

}  // namespace dv::ai
