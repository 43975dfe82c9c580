/*
 * Declares the provider service, whose writes go through a store and then invalidate the gateway's
 * route targets.
 */
#pragma once
#include <memory>
#include <optional>
#include <vector>

#include "app/ai/model/ai_models.h"
#include "app/ai/model/request/ai_requests.h"
#include "app/ai/service/ai_store.h"
#include "app/ai/service/relay/gateway_service.h"

namespace dv::ai {

struct ProviderSaveParams {
    std::optional<db::Creator> caller;  // the signed-in caller; needed to create
    // Not owned; Save writes the normalized fields back into it.
    Provider* provider = nullptr;
};

// Edits the provider in place; Save runs it before validateProvider, which refuses an unset
// timeout.
void normalizeProvider(Provider& provider);

class ProviderService {
public:
    ProviderService() = default;
    ProviderService(std::shared_ptr<GatewayService> gateway, AIStore store)
        : gateway_(std::move(gateway)), store_(std::move(store)) {}

    bool Save(const ProviderSaveParams* params);
    bool ChangeStatus(const StatusChangeParams* params);
    bool Delete(const std::vector<int64_t>* ids);
    Provider Get(int64_t id);
    std::vector<Provider> List();
    db::PageResult<Provider> Page(const ProviderPageParams* params);

private:
    void invalidate();
    // May be null, as after default construction; invalidate then does nothing.
    std::shared_ptr<GatewayService> gateway_;
    AIStore store_;
};

}  // namespace dv::ai
