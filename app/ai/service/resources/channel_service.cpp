/*
 * Manages channels: saving, status changes, deletion, single reads and a paged list. A save
 * normalises the channel first, then validates and writes it in one transaction, so the provider
 * and proxy rows locked by the checks stay locked until the write. A delete likewise locks before
 * it counts dependents. Each successful write ends by invalidating the gateway's route targets.
 * The list gathers the ids on a page and fetches the related rows in batches.
 */
#include "app/ai/service/resources/channel_service.h"

#include <cmath>
#include <map>
#include <set>

#include "app/ai/service/model_list.h"
#include "app/ai/service/pricing.h"
#include "toolkit/strings.h"
#include "app/ai/service/validation.h"
#include "app/ai/service/write_seam.h"

namespace dv::ai {


// Edits the channel in place and replaces out-of-range numbers with defaults instead of refusing
// them. It runs before validateChannel, which then sees the values that will be stored.
void normalizeChannel(Channel& c) {
    c.Name = toolkit::trimSpace(c.Name);
    c.Remark = toolkit::trimSpace(c.Remark);
    c.ModelPricing = normalizeModelPricing(c.ModelPricing);
    if (c.Weight < 1) c.Weight = 1;
    // Written as !(x > 0) because a NaN fails every comparison and is caught this way. So 0, -2,
    // NaN and infinity all become 1.
    if (!(c.CostMultiplier > 0) || !std::isfinite(c.CostMultiplier)) c.CostMultiplier = 1;
    c.Status = normalStatus(c.Status);
}

// Must be given the store of an open transaction: the forUpdate locks on provider and proxy are
// meant to last until the channel is written.
void validateChannel(const Channel& c, const AIStore& store) {
    validateChannelFields(c);
    auto provider = store.Query<Provider>().whereEq("id", c.ProviderId).forUpdate().find();
    if (!provider) throw Error("渠道关联的供应商不存在");
    // A ProxyId of 0 or less means no proxy and skips the lookup.
    if (c.ProxyId > 0 && !store.Query<Proxy>().whereEq("id", c.ProxyId).forUpdate().find())
        throw Error("渠道关联的代理不存在");
    for (const auto& [model, rule] : parseModelPricing(c.ModelPricing)) {
        // "*" is not a model name, so it cannot be checked against the provider's list.
        if (model == "*") continue;
        if (!containsModel(provider->Models, model)) throw Error("计价模型 " + model + " 不在供应商支持模型中");
    }
}

void ChannelService::invalidate() {
    if (gateway_) gateway_->invalidateRouteTargets();
}

bool ChannelService::Save(const ChannelSaveParams* params) {
    if (!params || !params->channel) throw Error("渠道参数不能为空");
    Channel& c = *params->channel;
    normalizeChannel(c);
    writeSeam().at("channel/save:locking");
    store_.Transaction([&](AIStore& tx) {
        validateChannel(c, tx);
        writeSeam().at("channel/save:checked");
        if (c.ID != 0) {
            tx.Update(c);
        } else {
            // Replaces only the db::MODEL base part, leaving the channel's own fields as
            // normalised.
            static_cast<db::MODEL&>(c) = newModelFor(params->caller);
            tx.Create(c);
        }
    });
    // Comes after the transaction, so a refused save leaves the route targets alone.
    invalidate();
    return true;
}

bool ChannelService::ChangeStatus(const StatusChangeParams* params) {
    changeResourceStatus<Channel>(store_, "渠道", params);
    invalidate();
    return true;
}

bool ChannelService::Delete(const std::vector<int64_t>* ids) {
    validateAIBulkIDs(ids, "请选择要删除的渠道");
    // Account and key saves lock their channel: locked from the counts to
    // the delete, each such save lands before the counts or is refused.
    writeSeam().at("channel/delete:locking");
    store_.Transaction([&](AIStore& tx) {
        tx.db().lockByIds<Channel>(*ids);
        // One dependent account or key on any of the given channels refuses the whole batch; the
        // throw leaves the transaction before the delete.
        if (tx.Query<ChannelAccount>().where("channel_id IN ?", *ids).count() > 0)
            throw Error("渠道仍有关联账户，不能删除");
        if (tx.Query<AccessToken>().where("channel_id IN ?", *ids).count() > 0)
            throw Error("渠道仍有关联 API 密钥，不能删除");
        writeSeam().at("channel/delete:checked");
        tx.DeleteByIDs<Channel>(*ids);
    });
    invalidate();
    return true;
}

Channel ChannelService::Get(int64_t id) {
    Channel c;
    store_.GetByID(c, id);
    return c;
}

db::PageResult<ChannelPageRecord> ChannelService::Page(const ChannelPageParams* params) {
    auto q = store_.Query<Channel>();
    if (params) {
        auto keyword = toolkit::trimSpace(params->Keyword);
        if (!keyword.empty()) {
            std::string like = "%" + std::string(keyword) + "%";
            q.where("(name LIKE ? OR model_pricing LIKE ?)", like, like);
        }
        if (params->ProviderId > 0) q.where("provider_id = ?", params->ProviderId);
        if (!params->Name.empty()) q.where("name LIKE ?", "%" + params->Name + "%");
        // A channel with empty pricing is kept whatever model is asked for. The match is by
        // substring, so "gpt-4" also finds pricing for "gpt-4o".
        if (!params->Model.empty()) q.where("(model_pricing = '' OR model_pricing LIKE ?)", "%" + params->Model + "%");
        if (params->Status != 0) q.where("status = ?", params->Status);
    }
    q.orderBy("priority DESC, created_at DESC");
    auto rows = store_.Page(q, pageInfo(params ? &params->PageInfo : nullptr));

    db::PageResult<ChannelPageRecord> out;
    out.Total = rows.Total;
    out.Page = rows.Page;
    out.PageSize = rows.PageSize;
    if (rows.Records.empty()) return out;

    std::vector<int64_t> channelIds, providerIds, proxyIds;
    std::set<int64_t> seenProviders, seenProxies;
    // Channel ids are unique within the page, but providers and proxies may be shared, so those
    // are collected once each.
    for (const auto& c : rows.Records) {
        channelIds.push_back(c.ID);
        if (seenProviders.insert(c.ProviderId).second) providerIds.push_back(c.ProviderId);
        if (c.ProxyId > 0 && seenProxies.insert(c.ProxyId).second) proxyIds.push_back(c.ProxyId);
    }
    std::map<int64_t, Provider> providers;
    // Needs no check for an empty list, because a page with at least one row has at least one
    // provider id. Proxy ids can all be absent, hence the check further down.
    for (auto& p : store_.Query<Provider>().where("id IN ?", providerIds).all()) providers[p.ID] = std::move(p);
    std::map<int64_t, std::vector<std::string>> gatewayModels;
    // Only accounts with status 1 contribute models, so a channel whose accounts all have another
    // status shows none.
    for (const auto& a : store_.Query<ChannelAccount>().where("channel_id IN ? AND status = ?", channelIds, 1).all()) {
        auto names = accountGatewayModels(a.Models);
        auto& bucket = gatewayModels[a.ChannelId];
        bucket.insert(bucket.end(), names.begin(), names.end());
    }
    std::map<int64_t, std::string> proxyNames;
    if (!proxyIds.empty())
        for (const auto& p : store_.Query<Proxy>().where("id IN ?", proxyIds).all()) proxyNames[p.ID] = p.Name;

    out.Records.reserve(rows.Records.size());
    for (auto& c : rows.Records) {
        ChannelPageRecord r;
        if (auto it = providers.find(c.ProviderId); it != providers.end()) {
            r.providerName = it->second.Name;
            r.providerModels = splitModels(it->second.Models);
        }
        if (auto it = proxyNames.find(c.ProxyId); c.ProxyId > 0 && it != proxyNames.end()) r.proxyName = it->second;
        // Two accounts of one channel may offer the same name, and it should be listed once.
        if (auto it = gatewayModels.find(c.ID); it != gatewayModels.end()) r.availableModels = uniqueStrings(it->second);
        // The move comes last, after the ids of `c` have been used for the lookups above.
        r.channel = std::move(c);
        out.Records.push_back(std::move(r));
    }
    return out;
}

}  // namespace dv::ai
