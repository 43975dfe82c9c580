#pragma once
// The one port through which a gateway call reaches the database: finding
// the presented key, loading the routes, recording usage and call logs.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ai/model/ai_models.h"
#include "app/ai/service/dashboard.h"
#include "app/ai/service/keys/spend_rule.h"

namespace dv::db {
class Database;
}

namespace dv::ai {

class CredentialVault;
class AccessTokenIndex;

struct RouteConfig {
    std::vector<Provider> Providers;
    std::vector<Channel> Channels;
    std::vector<ChannelAccount> Accounts;
    std::vector<Proxy> Proxies;
};

// One finished call, as the relay reports it for the key's counters.
struct AccessTokenUsageRecord {
    int64_t TokenID = 0;
    bool Success = false;
    int64_t InputTokens = 0;
    int64_t OutputTokens = 0;
    int64_t ReasoningTokens = 0;
    int64_t CacheReadTokens = 0;
    int64_t CacheWriteTokens = 0;
    int64_t EffectiveCostMicroUSD = 0;
    int64_t OccurredAt = 0;
};

// The usage of one or more finished calls of one key, as one update of the
// key's row: counts and token totals summed (each call's counts bounded as
// for a single call), the spend summed up to its cap, the latest use.
struct AccessTokenUsageDelta {
    int64_t TokenID = 0;
    int64_t SuccessCount = 0;
    int64_t FailureCount = 0;
    int64_t InputTokens = 0;
    int64_t OutputTokens = 0;
    int64_t ReasoningTokens = 0;
    int64_t CacheReadTokens = 0;
    int64_t CacheWriteTokens = 0;
    int64_t CostMicroUSD = 0;
    int64_t LastUsedAt = 0;

    void add(const AccessTokenUsageRecord& call);
};

// The same arithmetic as the database's update, on a row held in memory.
void addUsageTo(AccessToken& row, const AccessTokenUsageDelta& usage);

inline constexpr const char* kDatabaseNotReady = "数据库尚未初始化";
inline constexpr const char* kNotFound = "not found";

// Every operation throws dv::Error (the database's error unchanged unless
// stated otherwise).
class GatewayRepository {
public:
    virtual ~GatewayRepository() = default;
    // Spend of the key's successful calls in the 5-hour, 24-hour and 7-day
    // windows ending at `nowMs`.
    virtual dv::ai::AccessTokenCostWindows AccessTokenCostWindows(int64_t tokenId, int64_t nowMs) = 0;
    // One multi-row insert (split to the dialect's parameter limit, atomic);
    // an empty list touches nothing.
    virtual void CreateCallLogs(std::vector<CallLog>& logs) = 0;
    // The enabled key whose plain text equals the first candidate, trimmed;
    // "not found" otherwise.
    virtual AccessToken FindAccessToken(const std::vector<std::string>& candidates) = 0;
    // FindAccessToken from memory alone: the key, or none when no enabled key
    // matches; false (and `found` untouched) when the answer would wait for
    // the database. By default nothing is answered from memory.
    virtual bool FindHeldAccessToken(const std::vector<std::string>& candidates, std::optional<AccessToken>& found) {
        (void)candidates;
        (void)found;
        return false;
    }
    // The enabled key with that ID; "record not found" otherwise.
    virtual AccessToken FindAccessTokenByID(int64_t id) = 0;
    virtual RouteConfig LoadRouteConfig() = 0;
    virtual void Ping() = 0;
    // Adds one call to the key's counters and spend in a single statement.
    virtual void RecordAccessTokenUsage(const AccessTokenUsageRecord& usage) = 0;
    // Inserts the call logs and adds each key's usage, all in one
    // transaction: one multi-row insert and one update per key.
    virtual void RecordCalls(std::vector<CallLog>& logs, const std::vector<AccessTokenUsageDelta>& usage) = 0;
    virtual GatewaySummary Summary(int64_t startMs, int64_t endMs) = 0;
    virtual void UpdateChannelAccountAPIKey(int64_t accountId, const std::string& sealed) = 0;
    virtual void UpdateProxyPassword(int64_t proxyId, const std::string& sealed) = 0;
};

using DatabaseProvider = std::function<db::Database*()>;
// The global handle once start-up has set it, else null.
db::Database* globalDatabase();

class OrmGatewayRepository : public GatewayRepository {
public:
    // Without a vault, one over `ai.encryption-key`; without an index, the
    // process-wide one.
    OrmGatewayRepository(DatabaseProvider db = globalDatabase, std::shared_ptr<CredentialVault> vault = nullptr,
                         AccessTokenIndex* index = nullptr);

    dv::ai::AccessTokenCostWindows AccessTokenCostWindows(int64_t tokenId, int64_t nowMs) override;
    void CreateCallLogs(std::vector<CallLog>& logs) override;
    AccessToken FindAccessToken(const std::vector<std::string>& candidates) override;
    bool FindHeldAccessToken(const std::vector<std::string>& candidates, std::optional<AccessToken>& found) override;
    AccessToken FindAccessTokenByID(int64_t id) override;
    RouteConfig LoadRouteConfig() override;
    void Ping() override;
    void RecordAccessTokenUsage(const AccessTokenUsageRecord& usage) override;
    void RecordCalls(std::vector<CallLog>& logs, const std::vector<AccessTokenUsageDelta>& usage) override;
    GatewaySummary Summary(int64_t startMs, int64_t endMs) override;
    void UpdateChannelAccountAPIKey(int64_t accountId, const std::string& sealed) override;
    void UpdateProxyPassword(int64_t proxyId, const std::string& sealed) override;

    // The lookup without the index: every enabled key opened in turn. For
    // comparison in tests and benchmarks.
    std::optional<AccessToken> scanAccessTokens(const std::string& candidate);

private:
    db::Database& database();

    DatabaseProvider db_;
    std::shared_ptr<CredentialVault> vault_;
    AccessTokenIndex* index_;
};

// The shared matching of a presented text against the stored keys (the
// repository's lookup and the key sign-in): the first candidate, trimmed,
// through the index; nullopt when no enabled live key has that text. The
// row comes from the index (at most about a second old for changes made by
// another server), not from a query of its own.
std::optional<AccessToken> matchAccessToken(db::Database& db, CredentialVault& vault, AccessTokenIndex& index,
                                            const std::vector<std::string>& candidates);

}  // namespace dv::ai
