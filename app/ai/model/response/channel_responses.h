#pragma once
// Rows of the channel and channel-account pages: the record, then what the
// page shows beside it.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ai/model/ai_models.h"
#include "core/api/json.h"

namespace dv::ai {

// One row of the channel page: the channel and what the page shows beside it.
struct ChannelPageRecord {
    Channel channel;
    std::string providerName;
    std::string proxyName;
    std::vector<std::string> availableModels;
    std::vector<std::string> providerModels;
};
void to_json(nlohmann::ordered_json& j, const ChannelPageRecord& r);
inline void to_json(nlohmann::json& j, const ChannelPageRecord& r) { api::plainJson(j, r); }

// One row of the account page: the account (key masked) and its channel's
// and provider's names.
struct ChannelAccountPageRecord {
    ChannelAccount account;
    std::string channelName;
    std::string providerName;
};
void to_json(nlohmann::ordered_json& j, const ChannelAccountPageRecord& r);
inline void to_json(nlohmann::json& j, const ChannelAccountPageRecord& r) { api::plainJson(j, r); }

}  // namespace dv::ai
