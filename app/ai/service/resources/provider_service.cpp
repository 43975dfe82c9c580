/*
 * Manages provider rows. The write methods check their input, change the store and then call
 * invalidate, so the gateway's route targets are invalidated once the new data is in place; a
 * thrown Error skips that step. Save normalizes before it validates, because the checks expect
 * trimmed fields with their defaults filled in. The read methods go straight to the store.
 */
#include "app/ai/service/resources/provider_service.h"

#include "toolkit/strings.h"
#include "app/ai/service/validation.h"
#include "app/ai/service/write_seam.h"

namespace dv::ai {

void normalizeProvider(Provider& p) {
    p.Name = toolkit::trimSpace(p.Name);
    p.Code = toolkit::trimSpace(p.Code);
    p.Remark = toolkit::trimSpace(p.Remark);
    p.Icon = toolkit::asciiLower(toolkit::trimSpace(p.Icon));
    p.Protocol = toolkit::trimSpace(p.Protocol);
    // Tested after the trim, so a protocol made of blanks also takes the default.
    if (p.Protocol.empty()) p.Protocol = "openai";
    p.Protocol = toolkit::asciiLower(p.Protocol);
    p.BaseUrl = toolkit::trimSpace(p.BaseUrl);
    while (!p.BaseUrl.empty() && p.BaseUrl.back() == '/') p.BaseUrl.pop_back();
    p.Models = normalizeModels(p.Models);
    // Zero and negative values count as unset and become 60000; a value such as 500 stays and is
    // refused by validateProvider, whose minimum is 1000.
    if (p.TimeoutMs < 1) p.TimeoutMs = 60000;
    p.Status = normalStatus(p.Status);
}

void ProviderService::invalidate() {
    if (gateway_) gateway_->invalidateRouteTargets();
}

bool ProviderService::Save(const ProviderSaveParams* params) {
    if (!params || !params->provider) throw Error("供应商参数不能为空");
    Provider& p = *params->provider;
    normalizeProvider(p);
    validateProvider(p);
    if (p.ID != 0) {
        store_.Update(p);
    } else {
        // Assigns only the db::MODEL base, so the provider's own fields keep what was sent.
        static_cast<db::MODEL&>(p) = newModelFor(params->caller);
        store_.Create(p);
    }
    invalidate();
    return true;
}

bool ProviderService::ChangeStatus(const StatusChangeParams* params) {
    changeResourceStatus<Provider>(store_, "供应商", params);
    invalidate();
    return true;
}

bool ProviderService::Delete(const std::vector<int64_t>* ids) {
    validateAIBulkIDs(ids, "请选择要删除的供应商");
    // The providers stay locked from the count to the delete: a channel
    // save locks its provider too, so it lands before the count or is
    // refused after the delete.
    writeSeam().at("provider/delete:locking");
    store_.Transaction([&](AIStore& tx) {
        tx.db().lockByIds<Provider>(*ids);
        // The throw leaves the lambda before the delete, so a single linked channel blocks the
        // whole list.
        if (tx.Query<Channel>().where("provider_id IN ?", *ids).count() > 0)
            throw Error("供应商仍有关联渠道，不能删除");
        writeSeam().at("provider/delete:checked");
        tx.DeleteByIDs<Provider>(*ids);
    });
    invalidate();
    return true;
}

Provider ProviderService::Get(int64_t id) {
    Provider p;
    store_.GetByID(p, id);
    return p;
}

std::vector<Provider> ProviderService::List() {
    return store_.Query<Provider>().where("status = ?", 1).orderBy("created_at DESC").all();
}

db::PageResult<Provider> ProviderService::Page(const ProviderPageParams* params) {
    auto q = store_.Query<Provider>();
    if (params) {
        auto keyword = toolkit::trimSpace(params->Keyword);
        if (!keyword.empty()) {
            std::string like = "%" + std::string(keyword) + "%";
            // The parentheses hold the OR group together beside the other conditions.
            q.where("(name LIKE ? OR code LIKE ? OR protocol LIKE ? OR models LIKE ?)", like, like, like, like);
        }
        if (!params->Name.empty()) q.where("name LIKE ?", "%" + params->Name + "%");
        if (!params->Code.empty()) q.where("code LIKE ?", "%" + params->Code + "%");
        if (!params->Protocol.empty()) q.where("protocol = ?", params->Protocol);
        // 0 means no status filter.
        if (params->Status != 0) q.where("status = ?", params->Status);
    }
    q.orderBy("created_at DESC");
    return store_.Page(q, pageInfo(params ? &params->PageInfo : nullptr));
}

}  // namespace dv::ai
