/*
 * Manages proxy rows whose passwords are sealed by a credential vault before they are stored and
 * replaced by a mask when they are read. The mask makes a round trip: a form loaded through Get or
 * Page can be sent back unchanged, and Save then takes the stored password instead of the mask. As
 * with providers, a write invalidates the gateway's route targets only after the store call has
 * succeeded.
 */
#include "app/ai/service/resources/proxy_service.h"

#include "toolkit/strings.h"
#include "app/ai/service/validation.h"
#include "app/ai/service/write_seam.h"

namespace dv::ai {

namespace {
// An empty password stays empty, so a reader can still tell that none is set.
void maskPassword(Proxy& p) {
    if (!p.Password.empty()) p.Password = std::string(kCredentialMask);
}
}  // namespace

void normalizeProxy(Proxy& p) {
    p.Name = toolkit::trimSpace(p.Name);
    p.Username = toolkit::trimSpace(p.Username);
    p.Region = toolkit::trimSpace(p.Region);
    p.Remark = toolkit::trimSpace(p.Remark);
    p.Scheme = toolkit::trimSpace(p.Scheme);
    if (p.Scheme.empty()) p.Scheme = "http";
    p.Scheme = toolkit::asciiLower(p.Scheme);
    // Brackets around an IPv6 address are dropped before storing: "[::1]" becomes "::1". The view
    // points into p.Host, so a new string is built from it before p.Host is overwritten.
    std::string_view host = toolkit::trimSpace(p.Host);
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
    p.Host = std::string(host);
    p.Status = normalStatus(p.Status);
}

// Without an injected vault each call builds a new one that reads its key from the configuration.
std::shared_ptr<CredentialVault> ProxyService::vault() const {
    return vault_ ? vault_ : newAESCredentialVault();
}

void ProxyService::invalidate() {
    if (gateway_) gateway_->invalidateRouteTargets();
}

bool ProxyService::Save(const ProxySaveParams* params) {
    if (!params || !params->proxy) throw Error("代理参数不能为空");
    Proxy& p = *params->proxy;
    normalizeProxy(p);
    // Runs on the password as sent, before sealing; a mask counts as a password here, so it too
    // requires a username.
    validateProxy(p);
    auto vault = this->vault();
    bool masked = toolkit::trimSpace(p.Password) == kCredentialMask;
    if (p.ID != 0) {
        if (masked) {
            Proxy stored;
            store_.GetByID(stored, p.ID);
            // With a key, a password stored in plain text gets sealed now, while the AES vault
            // returns a sealed one unchanged. Without a key the stored text is written back as it
            // is, so the other fields can still be edited.
            p.Password = vault->Enabled() ? vault->Encrypt(stored.Password) : stored.Password;
        } else {
            // An empty password passes through the AES vault unchanged and reaches the update as
            // empty; only the mask means "keep".
            p.Password = vault->Encrypt(p.Password);
        }
        store_.Update(p);
    } else {
        // On a create there is no stored password: a mask is sealed as sent.
        p.Password = vault->Encrypt(p.Password);
        static_cast<db::MODEL&>(p) = newModelFor(params->caller);
        store_.Create(p);
    }
    invalidate();
    return true;
}

bool ProxyService::ChangeStatus(const StatusChangeParams* params) {
    changeResourceStatus<Proxy>(store_, "IP 代理", params);
    invalidate();
    return true;
}

bool ProxyService::Delete(const std::vector<int64_t>* ids) {
    validateAIBulkIDs(ids, "请选择要删除的代理");
    // Locked from the count to the delete, as a channel save locks its proxy.
    writeSeam().at("proxy/delete:locking");
    store_.Transaction([&](AIStore& tx) {
        tx.db().lockByIds<Proxy>(*ids);
        if (tx.Query<Channel>().where("proxy_id IN ?", *ids).count() > 0) throw Error("代理仍有关联渠道，不能删除");
        writeSeam().at("proxy/delete:checked");
        tx.DeleteByIDs<Proxy>(*ids);
    });
    invalidate();
    return true;
}

Proxy ProxyService::Get(int64_t id) {
    Proxy p;
    store_.GetByID(p, id);
    maskPassword(p);
    return p;
}

db::PageResult<Proxy> ProxyService::Page(const ProxyPageParams* params) {
    auto q = store_.Query<Proxy>();
    if (params) {
        auto keyword = toolkit::trimSpace(params->Keyword);
        if (!keyword.empty()) {
            std::string like = "%" + std::string(keyword) + "%";
            q.where("(name LIKE ? OR host LIKE ? OR region LIKE ? OR scheme LIKE ?)", like, like, like, like);
        }
        if (!params->Name.empty()) q.where("name LIKE ?", "%" + params->Name + "%");
        if (!params->Region.empty()) q.where("region LIKE ?", "%" + params->Region + "%");
        if (params->Status != 0) q.where("status = ?", params->Status);
    }
    q.orderBy("created_at DESC");
    auto page = store_.Page(q, pageInfo(params ? &params->PageInfo : nullptr));
    // Masks the loaded copies only; the rows keep their sealed text.
    for (auto& p : page.Records) maskPassword(p);
    return page;
}

}  // namespace dv::ai
