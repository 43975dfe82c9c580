#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "app/ai/service/vault.h"

namespace dv::ai {

// The relay's service record. The administration services hold it only to
// clear its route cache after a successful write.
class GatewayService {
public:
    std::shared_ptr<CredentialVault> vault;

    // Drops the cached route targets so that the next routed call loads the
    // route configuration afresh. No database work; cannot fail.
    void invalidateRouteTargets();
    // Grows by one with every invalidation.
    uint64_t routeTargetsGeneration() const { return routeGeneration_.load(); }

private:
    std::atomic<uint64_t> routeGeneration_{0};
};

}  // namespace dv::ai
