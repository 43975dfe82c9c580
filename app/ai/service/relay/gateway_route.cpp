/*
 * Turns the stored channel configuration into routable targets, caches them and chooses one per
 * request. buildRouteTargets joins channels, accounts, providers and proxies, opens their secrets
 * and parses their model lists, so that a pick only does lookups. RouteCache shares the result as
 * an immutable snapshot, and a generation counter keeps a load that overlapped an invalidation
 * from being cached. pickRoute filters a snapshot by channel, model and breaker, keeps one
 * priority tier and leaves the final choice to weightedPick. It depends on the order of the
 * targets, which is the order of the configuration's channels.
 */
#include "app/ai/service/relay/gateway_route.h"

#include <random>
#include <unordered_map>

#include "app/ai/service/gateway_repository.h"
#include "toolkit/strings.h"
#include "app/ai/service/vault.h"
#include "core/error.h"

namespace dv::ai {

// ------------------------------------------------------------ model lists

ParsedModelMapping ParsedModelMapping::from(std::string_view text) {
    // An unreadable mapping is recorded, not thrown, so it takes only its own account out of
    // routing: resolve() then reports every model as unresolved, while the rest of the load goes
    // on.
    ParsedModelMapping m;
    try {
        m.entries = parseAccountModelMappings(text);
    } catch (const std::exception&) {
        m.parsed = false;
    }
    return m;
}

// An exact entry wins over "*", and an empty mapping passes every name through. With a→b and *→c,
// "a" gives "b" and "x" gives "c". With *→*, "x" stays "x". Without a "*" entry, "x" is
// unresolved.
ResolvedModel ParsedModelMapping::resolve(const std::string& requested) const {
    if (!parsed) return {requested, false};
    if (entries.empty()) return {requested, true};
    if (auto it = entries.find(requested); it != entries.end()) return {it->second, true};
    auto star = entries.find("*");
    if (star == entries.end()) return {std::string(), false};
    if (star->second == "*") return {requested, true};
    return {star->second, true};
}

// Accepts three forms: blank text admits everything, text starting with "{" is read as a mapping,
// and anything else is a comma-separated list.
ParsedModelList ParsedModelList::from(std::string_view text) {
    ParsedModelList l;
    auto t = toolkit::trimSpace(text);
    if (t.empty()) {
        l.any = true;
    } else if (t.front() == '{') {
        l.isMapping = true;
        l.mapping = ParsedModelMapping::from(t);
    } else {
        for (auto part : toolkit::splitOn(t, ',')) {
            auto entry = toolkit::trimSpace(part);
            if (entry == "*") l.any = true;
            // Blank parts, as in "a,,b", add an empty name. It has no effect, because allows()
            // admits an empty model before it looks at the names.
            l.names.emplace(entry);
        }
    }
    return l;
}

bool ParsedModelList::allows(std::string_view model) const {
    auto m = toolkit::trimSpace(model);
    if (any || m.empty()) return true;
    // For a mapping only the fact that the model resolves counts; the name it maps to is not used.
    if (isMapping) return mapping.resolve(std::string(m)).resolved;
    return names.count(std::string(m)) > 0;
}

// ---------------------------------------------------------------- loading

std::optional<llm::ProxyConfig> egressProxy(const RouteTarget& target) {
    if (!target.proxy) return std::nullopt;
    llm::ProxyConfig p;
    p.scheme = target.proxy->Scheme;
    p.host = target.proxy->Host;
    p.port = static_cast<int>(target.proxy->Port);
    p.username = target.proxy->Username;
    p.password = target.proxy->Password;
    return p;
}

// The lookup tables hold pointers into config, which must stay unchanged while this runs.
// Decryption happens outside the try blocks, so its exceptions end the whole load; only storing a
// sealed secret back may fail quietly.
std::vector<RouteTarget> buildRouteTargets(const RouteConfig& config, CredentialVault& vault,
                                           GatewayRepository& repository) {
    std::unordered_map<int64_t, const Provider*> providers;
    for (const auto& p : config.Providers) providers.emplace(p.ID, &p);
    std::unordered_map<int64_t, const Proxy*> proxies;
    for (const auto& p : config.Proxies) proxies.emplace(p.ID, &p);
    std::unordered_map<int64_t, std::vector<const ChannelAccount*>> accounts;
    for (const auto& a : config.Accounts) accounts[a.ChannelId].push_back(&a);

    bool sealing = vault.Enabled();
    // Proxies are opened once however many channels share them.
    std::unordered_map<int64_t, std::optional<Proxy>> openedProxies;
    auto openProxy = [&](int64_t id) -> const std::optional<Proxy>& {
        // The empty slot is inserted first, so an ID without a stored proxy is also looked up just
        // once. The returned reference stays valid as more proxies are added, since unordered_map
        // does not move its elements.
        auto [it, fresh] = openedProxies.try_emplace(id);
        if (!fresh) return it->second;
        auto found = proxies.find(id);
        if (found == proxies.end()) return it->second;
        Proxy p = *found->second;
        std::string stored = p.Password;
        p.Password = vault.Decrypt(stored);
        // Only a non-empty password still stored in plain form is sealed. The target uses the
        // opened value whether or not the update succeeds.
        if (sealing && !stored.empty() && !isEncryptedCredential(stored)) {
            try {
                repository.UpdateProxyPassword(p.ID, vault.Encrypt(stored));
            } catch (const std::exception&) {
            }
        }
        it->second = std::move(p);
        return it->second;
    };

    std::vector<RouteTarget> out;
    for (const auto& ch : config.Channels) {
        auto prov = providers.find(ch.ProviderId);
        if (prov == providers.end()) continue;
        auto accs = accounts.find(ch.ID);
        if (accs == accounts.end()) continue;
        // Parsed at the channel's first account with a usable key and then shared by its other
        // accounts, so a channel without one costs no parsing.
        std::shared_ptr<const ModelPricingTable> pricing;
        ParsedModelList providerModels = ParsedModelList::from(prov->second->Models);
        for (const ChannelAccount* acc : accs->second) {
            std::string key = vault.Decrypt(acc->ApiKey);
            // Tested before sealing, so a blank key is neither routed nor written back.
            if (toolkit::trimSpace(key).empty()) continue;
            if (sealing && !isEncryptedCredential(acc->ApiKey)) {
                try {
                    repository.UpdateChannelAccountAPIKey(acc->ID, vault.Encrypt(acc->ApiKey));
                } catch (const std::exception&) {
                }
            }
            if (!pricing) pricing = std::make_shared<const ModelPricingTable>(parseModelPricing(ch.ModelPricing));
            RouteTarget t;
            t.provider = *prov->second;
            t.channel = ch;
            t.account = *acc;
            // Replaces the stored key that came with the account copy. The key is moved, so
            // nothing after this may read it.
            t.account.ApiKey = std::move(key);
            t.pricing = pricing;
            if (ch.ProxyId > 0) t.proxy = openProxy(ch.ProxyId);
            t.accountModels = ParsedModelMapping::from(acc->Models);
            t.providerModels = providerModels;
            // Targets keep the order of config.Channels. pickRoute takes its tier from the first
            // eligible target, so channels have to arrive with the highest priority first.
            out.push_back(std::move(t));
        }
    }
    return out;
}

// ------------------------------------------------------------------ cache

RouteCache::RouteCache(Loader loader, SteadyClock now) : loader_(std::move(loader)), now_(std::move(now)) {
    // Calling an empty std::function would throw, so a missing clock is replaced by the steady
    // one.
    if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

RouteSnapshotPtr RouteCache::current() const {
    std::shared_lock lock(mu_);
    // A snapshot aged exactly 5 s is already stale. The returned pointer keeps it alive for the
    // caller even after the cache has moved on.
    if (snapshot_ && now_() - loadedAt_ < kLifetime) return snapshot_;
    return nullptr;
}

RouteSnapshotPtr RouteCache::load() {
    // Checked once without the reload lock, for the common case, and again once it is held:
    // callers that waited there find the snapshot just installed and do not load a second time.
    if (auto s = current()) return s;
    std::lock_guard refresh(refreshMu_);
    if (auto s = current()) return s;
    // The generation is noted before reading starts. If it is 7 here and an invalidation makes it
    // 8 during the load, the comparison below fails and the result is not cached.
    uint64_t gen;
    {
        std::shared_lock lock(mu_);
        gen = generation_;
    }
    auto snapshot = std::make_shared<RouteSnapshot>();
    // mu_ is not held while the loader runs, so current() and invalidate() are not blocked by it.
    // If it throws, no cached state has been touched.
    snapshot->targets = loader_();
    RouteSnapshotPtr published = std::move(snapshot);
    std::unique_lock lock(mu_);
    // A change saved while we were reading may be missing from what we
    // read: serve it to this caller only and let the next one reload.
    if (generation_ == gen) {
        snapshot_ = published;
        // The lifetime counts from the end of the load, so a slow load does not shorten it.
        loadedAt_ = now_();
    }
    return published;
}

void RouteCache::invalidate() {
    std::unique_lock lock(mu_);
    // Raised even when the cache is empty, because this is how a load in progress learns that its
    // data may be outdated.
    ++generation_;
    snapshot_.reset();
    loadedAt_ = {};
}

uint64_t RouteCache::generation() const {
    std::shared_lock lock(mu_);
    return generation_;
}

// ------------------------------------------------------------------ pick

size_t weightedPick(const std::vector<RouteTarget>& targets, const std::vector<size_t>& candidates) {
    // candidates must not be empty, since front() would be undefined; pickRoute checks this first.
    // A single candidate needs no random draw, whatever its weight.
    if (candidates.size() == 1) return candidates.front();
    int64_t sum = 0;
    for (size_t i : candidates)
        if (targets[i].channel.Weight > 0) sum += targets[i].channel.Weight;
    if (sum <= 0) return candidates.front();
    // One generator per thread, so concurrent picks need no lock.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    // Weights 3, 0 and 1 give a sum of 4 and r from 0 to 3. Values 0 to 2 fall to the first
    // candidate. With 3, the first subtracts its 3, the second is skipped, and the third wins
    // because 1 > 0.
    int64_t r = std::uniform_int_distribution<int64_t>(0, sum - 1)(rng);
    for (size_t i : candidates) {
        int64_t w = targets[i].channel.Weight;
        if (w <= 0) continue;
        if (w > r) return i;
        r -= w;
    }
    // r is below the sum of the positive weights, so the loop has already returned by now.
    return candidates.front();
}

PickedRoute pickRoute(const RouteSnapshotPtr& snapshot, int64_t channelId, const std::string& model,
                      const std::function<bool(int64_t)>& breakerOpen) {
    const auto& targets = snapshot->targets;
    std::vector<size_t> candidates;
    // Indexed like targets, not like candidates, so the chosen index finds its upstream name
    // directly.
    std::vector<std::string> upstream(targets.size());
    std::optional<int64_t> tier;
    for (size_t i = 0; i < targets.size(); ++i) {
        const RouteTarget& t = targets[i];
        if (channelId != 0 && t.channel.ID != channelId) continue;
        ResolvedModel r = t.accountModels.resolve(model);
        bool open = breakerOpen(t.channel.ID);
        // The provider's list is checked against the mapped name, not the requested one.
        if (open || !r.resolved || !t.providerModels.allows(r.model)) continue;
        // The first target to pass the filters sets the tier. With priorities 10, 10 and 5, the 5
        // is used only when neither 10 is eligible.
        if (!tier) tier = t.channel.Priority;
        if (t.channel.Priority != *tier) continue;
        // Each account is its own candidate with the channel's full weight, so a channel of weight
        // 2 with two eligible accounts has a share of 4.
        candidates.push_back(i);
        upstream[i] = std::move(r.model);
    }
    if (candidates.empty()) throw dv::Error(kNoRoute);
    size_t chosen = weightedPick(targets, candidates);
    // The pointer shares ownership of the whole snapshot while pointing at one target, so the
    // route stays valid after the cache drops that snapshot.
    return {RouteTargetPtr(snapshot, &targets[chosen]), std::move(upstream[chosen])};
}

}  // namespace dv::ai
