#include "app/ai/service/keys/access_token_service.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "app/ai/service/keys/access_token_index.h"
#include "app/ai/service/keys/access_token_key.h"
#include "app/ai/service/keys/ip_rule.h"
#include "app/ai/service/pricing.h"
#include "app/ai/service/keys/spend_rule.h"
#include "toolkit/strings.h"
#include "app/ai/service/keys/access_token_rules.h"
#include "app/ai/service/validation.h"
#include "app/ai/service/vault.h"
#include "app/ai/service/write_seam.h"
#include "core/error.h"

namespace dv::ai {

namespace {

constexpr size_t kMaxTagsPerKey = 1000;
constexpr size_t kInChunk = 1000;

// Columns a key save never writes: the key text, what usage recording adds
// up, and the creator's fields.
const std::vector<std::string> kSaveKeeps = {
    "token",           "used_amount",     "used_micro_usd",  "success_count",          "failure_count",
    "prompt_tokens_total", "completion_tokens_total", "reasoning_tokens_total", "cache_read_tokens_total",
    "cache_write_tokens_total", "last_used_at", "created_id", "created_by", "created_at", "updated_by"};

template <class F>
void forChunks(const std::vector<int64_t>& ids, F&& f) {
    for (size_t i = 0; i < ids.size(); i += kInChunk)
        f(std::vector<int64_t>(ids.begin() + static_cast<std::ptrdiff_t>(i),
                               ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + kInChunk))));
}

void clearUsage(AccessToken& t) {
    t.UsedAmount = 0;
    t.UsedMicroUsd = 0;
    t.SuccessCount = 0;
    t.FailureCount = 0;
    t.PromptTokensTotal = 0;
    t.CompletionTokensTotal = 0;
    t.ReasoningTokensTotal = 0;
    t.CacheReadTokensTotal = 0;
    t.CacheWriteTokensTotal = 0;
    t.LastUsedAt = 0;
}

// Checks the tags of a key and keeps them locked to the end of the
// transaction, so that a tag delete waits for the links written here or
// they are refused after it. Paths that lock a key lock it before its tags.
void lockTagIds(db::Executor& ex, const std::vector<int64_t>& ids) {
    if (ids.empty()) return;
    if (ids.size() > kMaxTagsPerKey)
        throw Error("单个 API 密钥关联标签不能超过 " + std::to_string(kMaxTagsPerKey) + " 个");
    if (ex.lockByIds<AccessTokenTag>(ids).size() != ids.size()) throw Error("API 密钥关联的标签不存在");
}

void replaceTags(db::Executor& ex, int64_t tokenId, const std::vector<int64_t>& tagIds) {
    ex.query<AccessTokenTagRelation>().where("access_token_id = ?", tokenId).remove();
    if (tagIds.empty()) return;
    std::vector<AccessTokenTagRelation> links;
    for (int64_t tag : tagIds) {
        AccessTokenTagRelation r;
        r.AccessTokenId = tokenId;
        r.TagId = tag;
        links.push_back(r);
    }
    ex.createBatch(links);
}

AccessTokenState stateOf(const AccessToken& t) { return {t.Status, t.ExpireAt, t.IpRule}; }

struct Usage {
    int64_t calls = 0, ok = 0, failed = 0;
    int64_t prompt = 0, completion = 0, reasoning = 0, cacheRead = 0, cacheWrite = 0, total = 0;
    double cost = 0;
    int64_t latency = 0, lastUsed = 0;

    UsageTotals totals() const { return {calls, ok, failed, prompt, completion, reasoning, cacheRead, cacheWrite, total}; }

    void add(const Usage& o) {
        calls += o.calls, ok += o.ok, failed += o.failed;
        prompt += o.prompt, completion += o.completion, reasoning += o.reasoning;
        cacheRead += o.cacheRead, cacheWrite += o.cacheWrite, total += o.total;
        cost += o.cost, latency += o.latency;
        lastUsed = std::max(lastUsed, o.lastUsed);
    }
};

const char* kUsageColumns =
    "COUNT(*), COALESCE(SUM(CASE WHEN success = 1 THEN 1 ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN success <> 1 THEN 1 ELSE 0 END), 0), COALESCE(SUM(prompt_tokens), 0), "
    "COALESCE(SUM(completion_tokens), 0), COALESCE(SUM(reasoning_tokens), 0), COALESCE(SUM(cache_read_tokens), 0), "
    "COALESCE(SUM(cache_write_tokens), 0), COALESCE(SUM(total_tokens), 0), COALESCE(SUM(cost), 0), "
    "COALESCE(SUM(CASE WHEN success = 1 THEN latency_ms ELSE 0 END), 0), COALESCE(MAX(created_at), 0)";

template <class Key>
void readUsageRow(const db::Row& r, Key& key, Usage& u) {
    using I = db::detail::Field<int64_t>;
    db::detail::Field<Key>::fromText(key, r.at(0));
    I::fromText(u.calls, r.at(1));
    I::fromText(u.ok, r.at(2));
    I::fromText(u.failed, r.at(3));
    I::fromText(u.prompt, r.at(4));
    I::fromText(u.completion, r.at(5));
    I::fromText(u.reasoning, r.at(6));
    I::fromText(u.cacheRead, r.at(7));
    I::fromText(u.cacheWrite, r.at(8));
    I::fromText(u.total, r.at(9));
    db::detail::Field<double>::fromText(u.cost, r.at(10));
    I::fromText(u.latency, r.at(11));
    I::fromText(u.lastUsed, r.at(12));
}

}  // namespace


void normalizeAccessToken(AccessToken& t) {
    t.Name = toolkit::trimSpace(t.Name);
    t.Remark = toolkit::trimSpace(t.Remark);
    t.Models = normalizeModels(t.Models);
    t.IpRule = normalizeAccessTokenIPRuleText(t.IpRule);
    t.RateLimitRule = normalizeAccessTokenRateLimitRuleText(t.RateLimitRule);
    if (t.Rpm <= 0) t.Rpm = 60;
    t.Status = db::NormalDisable(t.Status);
}

std::vector<int64_t> uniqueNonZeroIds(const std::vector<int64_t>& ids) {
    std::vector<int64_t> out;
    std::unordered_set<int64_t> seen;
    for (int64_t id : ids)
        if (id != 0 && seen.insert(id).second) out.push_back(id);
    return out;
}

db::PageInfo boundedPageInfo(const std::optional<db::PageInfo>& info) { return pageInfo(info ? &*info : nullptr); }

AccessTokenService::AccessTokenService(std::shared_ptr<CredentialVault> vault, DatabaseProvider db,
                                       AccessTokenIndex* index)
    : vault_(vault ? std::move(vault) : newAESCredentialVault()),
      db_(std::move(db)),
      index_(index ? index : &accessTokenIndex()) {}

db::Database& AccessTokenService::database() {
    db::Database* d = db_ ? db_() : nullptr;
    if (!d) throw Error(kDatabaseNotReady);
    return *d;
}

AccessToken AccessTokenService::Authenticate(const std::string& presented, const std::string& clientIp) {
    if (toolkit::trimSpace(presented).empty()) throw Error(kTokenRequired);
    std::vector<std::string> candidates;
    try {
        candidates = gatewayTokenLookupCandidates(presented);
    } catch (const Error&) {
        throw Error(kTokenInvalid);
    }
    std::optional<AccessToken> found;
    try {
        found = matchAccessToken(database(), *vault_, *index_, candidates);
    } catch (const std::exception&) {
        throw Error(kTokenInvalid);  // a read error is not shown
    }
    if (!found) throw Error(kTokenInvalid);
    if (auto refusal = accessTokenRefusal(stateOf(*found), toolkit::getNowUnixMilli(), clientIp); !refusal.empty())
        throw Error(refusal);
    return std::move(*found);
}

void AccessTokenService::ValidateSession(int64_t tokenId, const std::string& clientIp) {
    std::optional<AccessToken> key;
    try {
        key = database().findById<AccessToken>(tokenId);
    } catch (const std::exception&) {
    }
    if (!key) throw Error(kTokenInvalid);
    if (auto refusal = accessTokenSessionRefusal(stateOf(*key), toolkit::getNowUnixMilli(), clientIp); !refusal.empty())
        throw Error(refusal);
}

std::pair<std::string, std::string> AccessTokenService::generateEncryptedToken() {
    std::string plain = generateSecureGatewayToken();
    if (!vault_->Enabled()) throw Error(kVaultKeyRequired);
    return {plain, vault_->Encrypt(plain)};
}

AccessTokenSaveResult AccessTokenService::Save(AccessTokenSaveParams params) {
    AccessToken& t = params.token;
    auto& d = database();
    normalizeAccessToken(t);
    std::optional<std::vector<int64_t>> tagIds;
    if (params.tagIdsGiven) tagIds = uniqueNonZeroIds(t.TagIds);
    t.QuotaMicroUsd = usdToMicroUSD(t.QuotaAmount);
    AccessTokenSaveResult result;
    // Locked in the order of every key path: the channel (by the rules, as
    // a channel delete locks it), the key, its tags.
    writeSeam().at("token/save:locking");
    d.transaction([&](db::Tx& tx) {
        validateAccessToken(t, AIStore([&tx]() -> db::Executor& { return tx; }));
        std::optional<AccessToken> stored;
        if (t.ID != 0) stored = tx.query<AccessToken>().whereEq("id", t.ID).forUpdate().find();
        if (tagIds) lockTagIds(tx, *tagIds);
        if (t.ID != 0) {
            if (!stored) throw db::RecordNotFound();
            writeSeam().at("token/save:checked");
            tx.updateExcept(t, kSaveKeeps);
            if (tagIds) replaceTags(tx, t.ID, *tagIds);
            return;
        }
        clearUsage(t);
        auto [plain, sealed] = generateEncryptedToken();
        t.Token = sealed;
        static_cast<db::MODEL&>(t) = db::NewModel(params.caller);
        writeSeam().at("token/save:checked");
        tx.create(t);
        if (tagIds) replaceTags(tx, t.ID, *tagIds);
        result.token = plain;
    });
    if (t.ID != 0 && t.Status != 1)
        index_->drop({t.ID});
    else
        index_->clear();
    result.success = true;
    return result;
}

AccessToken AccessTokenService::Get(int64_t id) {
    auto& d = database();
    auto t = d.getById<AccessToken>(id);
    syncAccessTokenAmounts(t);
    t.TagIds = d.query<AccessTokenTagRelation>().where("access_token_id = ?", id).pluck<int64_t>("tag_id");
    t.Token.clear();
    return t;
}

AccessTokenSecret AccessTokenService::GetRawToken(int64_t id) {
    if (id == 0) throw Error("API 密钥 ID 无效");
    auto t = database().getById<AccessToken>(id);
    if (!isEncryptedCredential(t.Token)) throw Error("该 API 密钥仅保存了不可恢复的哈希，请重新创建密钥");
    return {vault_->Decrypt(t.Token)};
}

AccessTokenSecret AccessTokenService::ResetToken(const AccessTokenResetParams& params) {
    if (params.id == 0) throw Error("请选择要重置的 API 密钥");
    auto& d = database();
    d.getById<AccessToken>(params.id);
    auto [plain, sealed] = generateEncryptedToken();
    int64_t changed = d.query<AccessToken>().where("id = ?", params.id).update({{"token", sealed}});
    if (changed != 1) {
        index_->clear();
        throw Error("API 密钥重置失败");
    }
    index_->drop({params.id});  // the old text stops at once
    return {plain};
}

bool AccessTokenService::ChangeStatus(const StatusChangeParams& p) {
    auto& d = database();
    try {
        changeResourceStatus<AccessToken>(AIStore([&d]() -> db::Executor& { return d; }), "API 密钥", &p);
    } catch (...) {
        index_->clear();
        throw;
    }
    if (p.Status == 2)
        index_->drop({p.Id});
    else
        index_->clear();
    return true;
}

bool AccessTokenService::UpdateTags(const AccessTokenTagUpdateParams& p) {
    if (p.id == 0) throw Error("请选择要更新标签的 API 密钥");
    auto ids = uniqueNonZeroIds(p.tagIds.value_or(std::vector<int64_t>{}));
    // The key, then its tags: a key delete and a tag delete lock them too.
    writeSeam().at("token/update-tags:locking");
    database().transaction([&](db::Tx& tx) {
        tx.lockById<AccessToken>(p.id);
        lockTagIds(tx, ids);
        writeSeam().at("token/update-tags:checked");
        replaceTags(tx, p.id, ids);
    });
    return true;
}

bool AccessTokenService::Delete(const std::vector<int64_t>& ids) {
    validateAIBulkIDs(&ids, "请选择要删除的访问 Token");
    // Locked first, so that a tag update of these keys writes its links
    // before theirs are removed here, or finds the key gone.
    writeSeam().at("token/delete:locking");
    database().transaction([&](db::Tx& tx) {
        tx.lockByIds<AccessToken>(ids);
        writeSeam().at("token/delete:checked");
        tx.query<AccessTokenTagRelation>().whereIn("access_token_id", ids).remove();
        tx.deleteByIds<AccessToken>(ids);
    });
    index_->drop(ids);
    return true;
}

db::PageResult<AccessTokenPageRecord> AccessTokenService::Page(const std::optional<AccessTokenPageParams>& params) {
    auto& d = database();
    auto q = d.query<AccessToken>()
                 .join("LEFT JOIN dv_ai_channel ON dv_ai_channel.id = dv_ai_access_token.channel_id AND "
                       "dv_ai_channel.deleted_at = 0")
                 .join("LEFT JOIN dv_ai_provider ON dv_ai_provider.id = dv_ai_channel.provider_id AND "
                       "dv_ai_provider.deleted_at = 0");
    std::optional<db::PageInfo> info;
    if (params) {
        info = params->page;
        auto keyword = std::string(toolkit::trimSpace(params->keyword));
        if (!keyword.empty()) {
            std::string like = "%" + keyword + "%";
            q.where("dv_ai_access_token.name LIKE ? OR dv_ai_access_token.models LIKE ? OR "
                    "dv_ai_access_token.remark LIKE ? OR dv_ai_channel.name LIKE ? OR dv_ai_provider.name LIKE ? OR "
                    "EXISTS (SELECT 1 FROM dv_ai_access_token_tag_relation relation JOIN dv_ai_access_token_tag tag "
                    "ON tag.id = relation.tag_id AND tag.deleted_at = 0 WHERE relation.access_token_id = "
                    "dv_ai_access_token.id AND tag.name LIKE ?)",
                    like, like, like, like, like, like);
        }
        if (!params->name.empty()) q.where("dv_ai_access_token.name LIKE ?", "%" + params->name + "%");
        if (params->status != 0) q.where("dv_ai_access_token.status = ?", params->status);
    }
    q.orderBy("dv_ai_access_token.created_at DESC");
    auto page = q.page(boundedPageInfo(info));

    db::PageResult<AccessTokenPageRecord> out;
    out.Total = page.Total;
    out.Page = page.Page;
    out.PageSize = page.PageSize;
    if (page.Records.empty()) return out;

    std::vector<int64_t> tokenIds, channelIds;
    for (auto& t : page.Records) {
        syncAccessTokenAmounts(t);
        t.Token.clear();
        tokenIds.push_back(t.ID);
        if (t.ChannelId != 0) channelIds.push_back(t.ChannelId);
    }
    std::unordered_map<int64_t, Channel> channels;
    std::unordered_map<int64_t, std::string> providers;
    if (!channelIds.empty()) {
        std::vector<int64_t> providerIds;
        for (auto& c : d.query<Channel>().whereIn("id", uniqueNonZeroIds(channelIds)).all()) {
            providerIds.push_back(c.ProviderId);
            channels.emplace(c.ID, std::move(c));
        }
        providerIds = uniqueNonZeroIds(providerIds);
        if (!providerIds.empty())
            for (auto& p : d.query<Provider>().whereIn("id", providerIds).all()) providers[p.ID] = p.Name;
    }
    // Tags of the page's keys, each key's in tag order.
    auto links = d.query<AccessTokenTagRelation>().whereIn("access_token_id", tokenIds).all();
    std::vector<int64_t> tagIds;
    for (const auto& l : links) tagIds.push_back(l.TagId);
    tagIds = uniqueNonZeroIds(tagIds);
    std::vector<AccessTokenTag> tags;
    if (!tagIds.empty())
        tags = d.query<AccessTokenTag>().whereIn("id", tagIds).orderBy("sort_order ASC, created_at ASC").all();
    std::unordered_map<int64_t, std::unordered_set<int64_t>> linked;
    for (const auto& l : links) linked[l.AccessTokenId].insert(l.TagId);

    for (auto& t : page.Records) {
        AccessTokenPageRecord r;
        if (auto c = channels.find(t.ChannelId); c != channels.end()) {
            r.channelName = c->second.Name;
            if (auto p = providers.find(c->second.ProviderId); p != providers.end()) r.providerName = p->second;
        }
        t.TagIds.clear();
        if (auto l = linked.find(t.ID); l != linked.end()) {
            std::vector<AccessTokenTag> mine;
            for (const auto& tag : tags)
                if (l->second.count(tag.ID)) {
                    mine.push_back(tag);
                    t.TagIds.push_back(tag.ID);
                }
            if (!mine.empty()) r.tags = std::move(mine);
        }
        r.token = std::move(t);
        out.Records.push_back(std::move(r));
    }
    return out;
}

AccessTokenStatistics AccessTokenService::Statistics(const std::optional<AccessTokenStatisticsParams>& params) {
    AccessTokenStatisticsParams p;
    if (params) p = *params;
    AccessTokenStatistics out;
    const auto [page, pageSize, offset] = pageInfo(params ? &p.page : nullptr).PageOffset();
    out.page = page;
    out.pageSize = pageSize;
    std::string keyword = toolkit::asciiLower(toolkit::trimSpace(p.keyword));
    out.startAt = p.startAt;
    out.endAt = p.endAt;
    if (p.startAt < 0 || p.endAt < 0) throw Error("统计时间不能为负数");
    if ((p.startAt == 0) != (p.endAt == 0)) throw Error("统计开始时间和结束时间必须同时提供");
    if (p.startAt > 0 && p.endAt < p.startAt) throw Error("统计结束时间不能早于开始时间");

    auto& d = database();
    auto q = d.query<AccessToken>();
    if (p.accessTokenId > 0) q.where("id = ?", p.accessTokenId);
    if (!keyword.empty()) q.where("LOWER(dv_ai_access_token.name) LIKE ?", "%" + keyword + "%");
    if (p.tagId > 0)
        q.where("EXISTS (SELECT 1 FROM dv_ai_access_token_tag_relation relation WHERE relation.access_token_id = "
                "dv_ai_access_token.id AND relation.tag_id = ?)",
                p.tagId);
    q.orderBy("created_at ASC");
    struct Key {
        int64_t id = 0;
        std::string name;
        uint32_t status = 0;
    };
    std::vector<Key> keys;
    d.fetch(q.selectStmt("dv_ai_access_token.id, dv_ai_access_token.name, dv_ai_access_token.status"), 3,
            [&](const db::Row& r) {
                Key k;
                db::detail::Field<int64_t>::fromText(k.id, r.at(0));
                db::detail::Field<std::string>::fromText(k.name, r.at(1));
                db::detail::Field<uint32_t>::fromText(k.status, r.at(2));
                keys.push_back(std::move(k));
            });
    out.total = out.tokenCount = static_cast<int64_t>(keys.size());
    if (keys.empty()) return out;

    std::vector<int64_t> ids;
    for (const auto& k : keys) ids.push_back(k.id);
    std::string range;
    if (p.startAt > 0) range = " AND created_at >= " + std::to_string(p.startAt) + " AND created_at <= " +
                               std::to_string(p.endAt);
    // Grouped in the database, a thousand keys at a time.
    std::unordered_map<int64_t, Usage> perKey;
    std::map<std::string, Usage> perModel;
    forChunks(ids, [&](const std::vector<int64_t>& part) {
        db::Stmt st;
        st.append(std::string("SELECT access_token_id, ") + kUsageColumns +
                      " FROM dv_ai_call_log WHERE deleted_at = 0 AND access_token_id IN ?" + range +
                      " GROUP BY access_token_id",
                  {db::Arg(part)});
        d.fetch(st, 13, [&](const db::Row& r) {
            int64_t id = 0;
            Usage u;
            readUsageRow(r, id, u);
            perKey[id].add(u);
        });
        db::Stmt ms;
        ms.append(std::string("SELECT model, ") + kUsageColumns +
                      " FROM dv_ai_call_log WHERE deleted_at = 0 AND access_token_id IN ?" + range + " GROUP BY model",
                  {db::Arg(part)});
        d.fetch(ms, 13, [&](const db::Row& r) {
            std::string model;
            Usage u;
            readUsageRow(r, model, u);
            perModel[model].add(u);
        });
    });

    for (const auto& [model, u] : perModel) {
        AccessTokenModelStatistic m;
        m.model = model;
        m.usage = u.totals();
        m.cost = u.cost;
        m.avgLatencyMs = u.ok >= 1 ? u.latency / u.ok : 0;
        m.lastUsedAt = u.lastUsed;
        out.modelStatistics.push_back(std::move(m));
    }
    std::stable_sort(out.modelStatistics.begin(), out.modelStatistics.end(),
                     [](const auto& a, const auto& b) { return a.usage.totalTokens > b.usage.totalTokens; });

    std::vector<AccessTokenStatisticRecord> records;
    for (const auto& k : keys) {
        AccessTokenStatisticRecord r;
        r.tokenId = k.id;
        r.tokenName = k.name;
        r.status = k.status;
        if (auto it = perKey.find(k.id); it != perKey.end()) {
            const Usage& u = it->second;
            r.usage = u.totals();
            r.lastUsedAt = u.lastUsed;
        }
        if (r.usage.callCount > 0) ++out.activeTokenCount;
        out.callCount += r.usage.callCount;
        out.successCount += r.usage.successCount;
        out.failureCount += r.usage.failureCount;
        out.totalTokens += r.usage.totalTokens;
        records.push_back(std::move(r));
    }
    std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
        if (a.usage.totalTokens != b.usage.totalTokens) return a.usage.totalTokens > b.usage.totalTokens;
        return a.tokenName < b.tokenName;
    });
    for (int64_t i = offset; i < static_cast<int64_t>(records.size()) && i - offset < out.pageSize; ++i)
        out.items.push_back(std::move(records[static_cast<size_t>(i)]));
    return out;
}

}  // namespace dv::ai
