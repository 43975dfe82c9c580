#pragma once
// Route targets: every (enabled channel, enabled account with a key) with
// its provider, pricing and proxy, secrets opened. The list is cached for
// 5 seconds as one immutable snapshot that readers share without copying;
// the pick walks it for the requested model.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/ai/model/ai_models.h"
#include "app/ai/service/model_list.h"
#include "app/ai/service/pricing.h"
#include "llm/http_client.h"

namespace dv::ai {

class CredentialVault;
class GatewayRepository;
struct RouteConfig;

// An account mapping read once at load; resolve() answers exactly as
// resolveAccountModel over the mapping's text.
struct ParsedModelMapping {
    bool parsed = true;  // false: the text could not be read
    AccountModelMapping entries;

    static ParsedModelMapping from(std::string_view text);
    ResolvedModel resolve(const std::string& requested) const;
};

// A provider's model list read once at load; allows() answers exactly as
// containsModel over the list's text.
struct ParsedModelList {
    bool any = false;        // blank list, or a "*" entry
    bool isMapping = false;  // the list is an account-style mapping
    ParsedModelMapping mapping;
    std::unordered_set<std::string> names;

    static ParsedModelList from(std::string_view text);
    bool allows(std::string_view model) const;
};

struct RouteTarget {
    Provider provider;
    Channel channel;
    ChannelAccount account;  // ApiKey holds the opened key
    std::shared_ptr<const ModelPricingTable> pricing;
    std::optional<Proxy> proxy;  // Password opened; absent: calls go direct
    ParsedModelMapping accountModels;
    ParsedModelList providerModels;
};

// The target's egress proxy as the LLM client takes it; absent: direct.
std::optional<llm::ProxyConfig> egressProxy(const RouteTarget& target);

struct RouteSnapshot {
    std::vector<RouteTarget> targets;
};
using RouteSnapshotPtr = std::shared_ptr<const RouteSnapshot>;
// One target, keeping its snapshot alive.
using RouteTargetPtr = std::shared_ptr<const RouteTarget>;

// Builds the targets from the stored configuration: channels of disabled
// providers and accounts whose key opens blank are left out; a key or proxy
// password that does not open fails the load; with the vault enabled, plain
// stored secrets are sealed and stored back (failures ignored).
std::vector<RouteTarget> buildRouteTargets(const RouteConfig& config, CredentialVault& vault,
                                           GatewayRepository& repository);

inline constexpr const char* kNoRoute = "没有可用的模型渠道";

class RouteCache {
public:
    using Loader = std::function<std::vector<RouteTarget>()>;
    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds kLifetime{5};

    explicit RouteCache(Loader loader, SteadyClock now = {});

    // The current snapshot, loading it when empty or 5 s old. A failed load
    // throws and leaves the cache as it was (so the next reader retries).
    RouteSnapshotPtr load();
    // The snapshot that load would return without loading; null when load
    // would load.
    RouteSnapshotPtr current() const;
    // Empties the cache. A reload that was reading while this ran does not
    // install what it read as fresh: the next reader loads again.
    void invalidate();
    uint64_t generation() const;

private:
    Loader loader_;
    SteadyClock now_;
    mutable std::shared_mutex mu_;  // guards snapshot_, loadedAt_, generation_
    std::mutex refreshMu_;          // one reload at a time
    RouteSnapshotPtr snapshot_;
    std::chrono::steady_clock::time_point loadedAt_{};
    uint64_t generation_ = 0;
};

// The route for a model: targets of `channelId` (0: any) whose breaker is
// closed (`breakerOpen` is asked for every such target), whose mapping
// resolves and whose provider list admits the upstream model; the highest
// priority tier, then a weighted choice. Throws dv::Error(kNoRoute).
struct PickedRoute {
    RouteTargetPtr target;
    std::string upstreamModel;
};
PickedRoute pickRoute(const RouteSnapshotPtr& snapshot, int64_t channelId, const std::string& model,
                      const std::function<bool(int64_t channelId)>& breakerOpen);

// Weighted choice among candidates (indices into `targets`) by channel weight;
// weights <= 0 take no part; all <= 0: the first.
size_t weightedPick(const std::vector<RouteTarget>& targets, const std::vector<size_t>& candidates);

}  // namespace dv::ai
