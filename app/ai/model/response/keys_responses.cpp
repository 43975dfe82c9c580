/*
 * Writes the answers of key administration and key statistics as JSON, with members in insertion
 * order. Records that carry usage totals write their identifying members first, let putUsage
 * append the shared block, then add what follows it. The statistics answer nests both kinds of
 * usage rows, whose writers the library calls for each element.
 */
#include "app/ai/model/response/keys_responses.h"

namespace dv::ai {

void to_json(nlohmann::ordered_json& j, const AccessTokenSaveResult& r) {
    j = {{"success", r.success}};
    // The member is left out altogether when there is no plain key, rather than sent as an empty
    // string.
    if (!r.token.empty()) j["token"] = r.token;
}

void to_json(nlohmann::ordered_json& j, const AccessTokenSecret& s) { j = {{"token", s.token}}; }

void to_json(nlohmann::ordered_json& j, const AccessTokenPageRecord& r) {
    j = nlohmann::ordered_json(r.token);
    j["channelName"] = r.channelName;
    j["providerName"] = r.providerName;
    // An unset optional becomes null, but a set, empty list becomes []; clients can tell the two
    // apart.
    j["tags"] = r.tags ? nlohmann::ordered_json(*r.tags) : nlohmann::ordered_json(nullptr);
}

namespace {
// Appends to j without clearing it, so callers must assign their leading members first; an
// assignment afterwards would wipe this block.
void putUsage(nlohmann::ordered_json& j, const UsageTotals& u) {
    j["callCount"] = u.callCount;
    j["successCount"] = u.successCount;
    j["failureCount"] = u.failureCount;
    j["promptTokens"] = u.promptTokens;
    j["completionTokens"] = u.completionTokens;
    j["reasoningTokens"] = u.reasoningTokens;
    j["cacheReadTokens"] = u.cacheReadTokens;
    j["cacheWriteTokens"] = u.cacheWriteTokens;
    j["totalTokens"] = u.totalTokens;
}
}  // namespace

void to_json(nlohmann::ordered_json& j, const AccessTokenStatisticRecord& r) {
    // The id travels as a string, since JavaScript numbers lose digits above 2^53.
    j = {{"tokenId", std::to_string(r.tokenId)}, {"tokenName", r.tokenName}, {"status", r.status}};
    putUsage(j, r.usage);
    j["lastUsedAt"] = r.lastUsedAt;
}

void to_json(nlohmann::ordered_json& j, const AccessTokenModelStatistic& r) {
    j = {{"model", r.model}};
    putUsage(j, r.usage);
    j["cost"] = r.cost;
    j["avgLatencyMs"] = r.avgLatencyMs;
    j["lastUsedAt"] = r.lastUsedAt;
}

void to_json(nlohmann::ordered_json& j, const AccessTokenStatistics& r) {
    j = {{"startAt", r.startAt},
         {"endAt", r.endAt},
         {"total", r.total},
         {"page", r.page},
         {"pageSize", r.pageSize},
         {"tokenCount", r.tokenCount},
         {"activeTokenCount", r.activeTokenCount},
         {"callCount", r.callCount},
         {"successCount", r.successCount},
         {"failureCount", r.failureCount},
         {"totalTokens", r.totalTokens},
         {"modelStatistics", r.modelStatistics},
         {"items", r.items}};
    // Assigning to an existing key keeps its place in the ordered object, so the lists stay last.
    if (r.modelStatistics.empty()) j["modelStatistics"] = nlohmann::ordered_json::array();
    if (r.items.empty()) j["items"] = nlohmann::ordered_json::array();
}

}  // namespace dv::ai
