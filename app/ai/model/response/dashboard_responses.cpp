/*
 * Writes the dashboard summary and its three kinds of rows as JSON. The summary assigns its
 * vectors directly, and the library then calls the row writers here for each element. An
 * ordered_json object keeps insertion order, so the order of the statements and pairs is the order
 * of the answer.
 */
#include "app/ai/model/response/dashboard_responses.h"

namespace dv::ai {

void to_json(nlohmann::ordered_json& j, const GatewayModelDistribution& v) {
    j = {{"model", v.model}, {"callCount", v.callCount}, {"tokenCount", v.tokenCount}, {"cost", v.cost}};
}

void to_json(nlohmann::ordered_json& j, const GatewayTokenTrend& v) {
    j = {{"date", v.date},
         {"promptTokens", v.promptTokens},
         {"completionTokens", v.completionTokens},
         {"cacheTokens", v.cacheTokens},
         {"totalTokens", v.totalTokens}};
}

void to_json(nlohmann::ordered_json& j, const GatewayChannelStatistic& v) {
    // Sent as a string because a JavaScript number is exact only up to 2^53: 9007199254740993
    // would be read as 9007199254740992.
    j = {{"channelId", std::to_string(v.channelId)},
         {"channelName", v.channelName},
         {"callCount", v.callCount},
         {"successCount", v.successCount},
         {"successRate", v.successRate},
         {"tokenCount", v.tokenCount},
         {"cost", v.cost},
         {"avgLatencyMs", v.avgLatencyMs}};
}

void to_json(nlohmann::ordered_json& j, const GatewaySummary& v) {
    // Drops whatever j held, so the members below are the whole answer. A list without rows is
    // written as [], not left out.
    j = nlohmann::ordered_json::object();
    j["modelDistribution"] = v.modelDistribution;
    j["tokenTrend"] = v.tokenTrend;
    j["channelStatistics"] = v.channelStatistics;
    j["providerCount"] = v.providerCount;
    j["channelCount"] = v.channelCount;
    j["tokenCount"] = v.tokenCount;
    j["proxyCount"] = v.proxyCount;
    j["callCount"] = v.callCount;
    j["successCount"] = v.successCount;
    j["errorCount"] = v.errorCount;
    j["totalTokens"] = v.totalTokens;
    j["promptTokens"] = v.promptTokens;
    j["completionTokens"] = v.completionTokens;
    j["reasoningTokens"] = v.reasoningTokens;
    j["cacheReadTokens"] = v.cacheReadTokens;
    j["cacheWriteTokens"] = v.cacheWriteTokens;
    j["standardCost"] = v.standardCost;
    j["totalCost"] = v.totalCost;
}

}  // namespace dv::ai
