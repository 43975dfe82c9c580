#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ai/model/ai_models.h"
#include "app/ai/model/request/ai_requests.h"
#include "app/ai/model/response/channel_responses.h"
#include "app/ai/service/ai_store.h"
#include "app/ai/service/relay/gateway_service.h"

namespace dv::ai {

struct ChannelSaveParams {
    std::optional<db::Creator> caller;  // the signed-in caller; needed to create
    Channel* channel = nullptr;
};


void normalizeChannel(Channel& channel);
// Field rules, then the provider and proxy references and the priced models.
// Inside a transaction the provider and proxy rows stay locked to its end
// (a provider, then a proxy: the order of every path that locks both).
void validateChannel(const Channel& channel, const AIStore& store);

class ChannelService {
public:
    ChannelService() = default;
    ChannelService(std::shared_ptr<GatewayService> gateway, AIStore store)
        : gateway_(std::move(gateway)), store_(std::move(store)) {}

    bool Save(const ChannelSaveParams* params);
    bool ChangeStatus(const StatusChangeParams* params);
    bool Delete(const std::vector<int64_t>* ids);
    Channel Get(int64_t id);
    db::PageResult<ChannelPageRecord> Page(const ChannelPageParams* params);

private:
    void invalidate();
    std::shared_ptr<GatewayService> gateway_;
    AIStore store_;
};

}  // namespace dv::ai
