// g++ 12 reports a false string overflow inside the query builder when it
// inlines the joined page query (GCC bug 105651).
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
#include "app/ai/service/resources/channel_account_service.h"

#include <map>
#include <set>

#include "app/ai/service/model_list.h"
#include "toolkit/strings.h"
#include "app/ai/service/validation.h"
#include "app/ai/service/write_seam.h"

namespace dv::ai {

namespace {
// An empty key stays empty, so a reader can still see that none is set.
void maskKey(ChannelAccount& a) {
    if (!a.ApiKey.empty()) a.ApiKey = std::string(kCredentialMask);
}
}  // namespace


// Falls back to a new AES vault on each call when none was injected.
std::shared_ptr<CredentialVault> ChannelAccountService::vault() const {
    return vault_ ? vault_ : newAESCredentialVault();
}

// Called after a write has succeeded; a service built without a gateway has nothing to notify.
void ChannelAccountService::invalidate() {
    if (gateway_) gateway_->invalidateRouteTargets();
}

// Creates the account when its ID is 0, else updates it. The caller's object is edited in place:
// its text fields are normalised, and its ApiKey ends up as the value that was written, not the
// one that was sent.
bool ChannelAccountService::Save(const ChannelAccountSaveParams* params) {
    if (!params || !params->account) throw Error("账户参数不能为空");
    ChannelAccount& a = *params->account;
    a.Name = toolkit::trimSpace(a.Name);
    a.Remark = toolkit::trimSpace(a.Remark);
    a.Status = normalStatus(a.Status);
    a.Models = normalizeAccountModels(a.Models);
    // Tested after trimming, so a name of blanks is refused too.
    if (a.ChannelId == 0 || a.Name.empty()) throw Error("关联渠道和账户名称不能为空");
    validateTextFields({{a.Name, 80, "账户名称"}, {a.Models, 1000, "账户模型映射"}, {a.Remark, 255, "账户备注"}});
    validateByteFields({{a.ApiKey, 3000, "账户 API Key"}});
    // `this->` is required, because the new local already hides the method of the same name inside
    // its own initialiser.
    auto vault = this->vault();
    // The channel stays locked to the write, as a channel delete locks it
    // from its count to its delete. A live channel keeps its provider: a
    // provider delete is refused while the channel is there.
    writeSeam().at("channel-account/save:locking");
    store_.Transaction([&](AIStore& tx) {
        auto channel = tx.Query<Channel>().whereEq("id", a.ChannelId).forUpdate().find();
        if (!channel) throw Error("关联渠道不存在");
        auto provider = tx.Query<Provider>().whereEq("id", channel->ProviderId).find();
        if (!provider) throw Error("关联渠道的供应商不存在");
        // Each entry maps a gateway name to an upstream model. The upstream has to be in the
        // provider's list, except "*", which is let through without a lookup.
        auto mapping = parseAccountModelMappings(a.Models);
        if (mapping.empty()) throw Error("账户模型映射不能为空");
        for (const auto& [gatewayName, upstream] : mapping)
            if (upstream != "*" && !containsModel(provider->Models, upstream))
                throw Error("账户上游模型不在供应商支持列表中");

        if (a.ID != 0) {
            auto sent = toolkit::trimSpace(a.ApiKey);
            // Get and Page hand out the mask in place of the key, so a form sent back unchanged
            // contains the mask. Blank or mask therefore means "keep the key"; without this test
            // the mask itself would be saved as the credential.
            if (sent.empty() || sent == kCredentialMask) {
                ChannelAccount stored;
                tx.GetByID(stored, a.ID);
                // The update gets the whole account, so the stored key has to be put back into it.
                // It passes through Encrypt only when the vault is enabled.
                a.ApiKey = vault->Enabled() ? vault->Encrypt(stored.ApiKey) : stored.ApiKey;
            } else {
                a.ApiKey = vault->Encrypt(a.ApiKey);
            }
            writeSeam().at("channel-account/save:checked");
            tx.Update(a);
        } else {
            requireCredential(a.ApiKey, "账户 API Key");
            a.ApiKey = vault->Encrypt(a.ApiKey);
            // Assigns just the db::MODEL base part, so whatever the caller put there is replaced
            // while the account's own fields stay.
            static_cast<db::MODEL&>(a) = newModelFor(params->caller);
            writeSeam().at("channel-account/save:checked");
            tx.Create(a);
        }
    });
    // Runs after the transaction has returned; if a check throws, nothing was written and this is
    // skipped.
    invalidate();
    return true;
}

bool ChannelAccountService::ChangeStatus(const StatusChangeParams* params) {
    changeResourceStatus<ChannelAccount>(store_, "渠道账户", params);
    invalidate();
    return true;
}

bool ChannelAccountService::Delete(const std::vector<int64_t>* ids) {
    validateAIBulkIDs(ids, "请选择要删除的账户");
    // Refused by nothing, but on SQLite it waits for any transaction under way.
    writeSeam().at("channel-account/delete:locking");
    store_.DeleteByIDs<ChannelAccount>(*ids);
    invalidate();
    return true;
}

ChannelAccount ChannelAccountService::Get(int64_t id) {
    ChannelAccount a;
    store_.GetByID(a, id);
    // Masks the local copy only; the stored row is untouched.
    maskKey(a);
    return a;
}

// Loads one page of accounts, then adds channel and provider names with two further queries for
// the whole page instead of two per row.
db::PageResult<ChannelAccountPageRecord> ChannelAccountService::Page(const ChannelAccountPageParams* params) {
    auto q = store_.Query<ChannelAccount>();
    // The joins serve the keyword search over channel and provider names. They are LEFT joins with
    // the deletion test in the ON clause, so an account whose channel is deleted still appears; in
    // a WHERE clause that test would drop it.
    q.join("LEFT JOIN dv_ai_channel ON dv_ai_channel.id = dv_ai_channel_account.channel_id AND "
           "dv_ai_channel.deleted_at = 0");
    q.join("LEFT JOIN dv_ai_provider ON dv_ai_provider.id = dv_ai_channel.provider_id AND "
           "dv_ai_provider.deleted_at = 0");
    if (params) {
        // A channel id or status of 0 means no filter, as does a null params.
        if (params->ChannelId > 0) q.where("dv_ai_channel_account.channel_id = ?", params->ChannelId);
        auto keyword = toolkit::trimSpace(params->Keyword);
        if (!keyword.empty()) {
            std::string like = "%" + std::string(keyword) + "%";
            q.where("(dv_ai_channel_account.name LIKE ? OR dv_ai_channel_account.remark LIKE ? OR "
                    "dv_ai_channel.name LIKE ? OR dv_ai_provider.name LIKE ?)",
                    like, like, like, like);
        }
        if (!params->Name.empty())
            q.where("dv_ai_channel_account.name LIKE ?", "%" + std::string(toolkit::trimSpace(params->Name)) + "%");
        if (params->Status != 0) q.where("dv_ai_channel_account.status = ?", params->Status);
    }
    q.orderBy("dv_ai_channel_account.created_at DESC");
    auto rows = store_.Page(q, pageInfo(params ? &params->PageInfo : nullptr));

    db::PageResult<ChannelAccountPageRecord> out;
    out.Total = rows.Total;
    out.Page = rows.Page;
    out.PageSize = rows.PageSize;
    // Leaving early also keeps an empty list out of the "IN ?" query below.
    if (rows.Records.empty()) return out;

    std::vector<int64_t> channelIds;
    std::set<int64_t> seen;
    // Accounts often share a channel: channel ids 7, 7, 9 are looked up as 7, 9.
    for (const auto& a : rows.Records)
        if (seen.insert(a.ChannelId).second) channelIds.push_back(a.ChannelId);
    std::map<int64_t, Channel> channels;
    std::vector<int64_t> providerIds;
    std::set<int64_t> seenProviders;
    for (auto& c : store_.Query<Channel>().where("id IN ?", channelIds).all()) {
        // The provider id is taken before the next line moves the channel away.
        if (seenProviders.insert(c.ProviderId).second) providerIds.push_back(c.ProviderId);
        channels[c.ID] = std::move(c);
    }
    std::map<int64_t, std::string> providerNames;
    if (!providerIds.empty())
        for (const auto& p : store_.Query<Provider>().where("id IN ?", providerIds).all()) providerNames[p.ID] = p.Name;

    out.Records.reserve(rows.Records.size());
    for (auto& a : rows.Records) {
        ChannelAccountPageRecord r;
        // If the channel or provider was not found, its name stays empty and the row is still
        // returned.
        if (auto it = channels.find(a.ChannelId); it != channels.end()) {
            r.channelName = it->second.Name;
            if (auto p = providerNames.find(it->second.ProviderId); p != providerNames.end()) r.providerName = p->second;
        }
        // Has to come before the move, so that no key leaves with the page.
        maskKey(a);
        r.account = std::move(a);
        out.Records.push_back(std::move(r));
    }
    return out;
}

}  // namespace dv::ai
