/*
 * Writes the channel and account page rows as flat JSON objects, the stored record's members first
 * and the joined names after them.
 */
#include "app/ai/model/response/channel_responses.h"

namespace dv::ai {

void to_json(nlohmann::ordered_json& j, const ChannelPageRecord& r) {
    // Must come first: the assignment replaces all of j, including members added earlier.
    j = r.channel;
    j["providerName"] = r.providerName;
    j["proxyName"] = r.proxyName;
    j["availableModels"] = r.availableModels;
    j["providerModels"] = r.providerModels;
}

void to_json(nlohmann::ordered_json& j, const ChannelAccountPageRecord& r) {
    j = r.account;
    j["channelName"] = r.channelName;
    j["providerName"] = r.providerName;
}

}  // namespace dv::ai
