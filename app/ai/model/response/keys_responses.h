#pragma once
// Answers of the key administration and the key statistics, members in the
// order the answers list them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ai/model/ai_models.h"
#include "core/api/json.h"

namespace dv::ai {

struct AccessTokenSaveResult {
    bool success = false;
    std::string token;  // the plain key, on create only
};
void to_json(nlohmann::ordered_json& j, const AccessTokenSaveResult& r);
inline void to_json(nlohmann::json& j, const AccessTokenSaveResult& r) { api::plainJson(j, r); }

struct AccessTokenSecret {
    std::string token;
};
void to_json(nlohmann::ordered_json& j, const AccessTokenSecret& s);
inline void to_json(nlohmann::json& j, const AccessTokenSecret& s) { api::plainJson(j, s); }

// A key of the page with its channel, provider and tags.
struct AccessTokenPageRecord {
    AccessToken token;
    std::string channelName;
    std::string providerName;
    std::optional<std::vector<AccessTokenTag>> tags;  // null when the key has none
};
void to_json(nlohmann::ordered_json& j, const AccessTokenPageRecord& r);
inline void to_json(nlohmann::json& j, const AccessTokenPageRecord& r) { api::plainJson(j, r); }

// The calls and token sums of a group of call logs; the records that carry
// them write these members in this order at the place of `usage`.
struct UsageTotals {
    int64_t callCount = 0, successCount = 0, failureCount = 0;
    int64_t promptTokens = 0, completionTokens = 0, reasoningTokens = 0, cacheReadTokens = 0, cacheWriteTokens = 0,
            totalTokens = 0;
};

struct AccessTokenStatisticRecord {
    int64_t tokenId = 0;
    std::string tokenName;
    uint32_t status = 0;
    UsageTotals usage;
    int64_t lastUsedAt = 0;
};

struct AccessTokenModelStatistic {
    std::string model;
    UsageTotals usage;
    double cost = 0;
    int64_t avgLatencyMs = 0;
    int64_t lastUsedAt = 0;
};

struct AccessTokenStatistics {
    int64_t startAt = 0, endAt = 0;
    int64_t total = 0, page = 0, pageSize = 0;
    int64_t tokenCount = 0, activeTokenCount = 0;
    int64_t callCount = 0, successCount = 0, failureCount = 0, totalTokens = 0;
    std::vector<AccessTokenModelStatistic> modelStatistics;
    std::vector<AccessTokenStatisticRecord> items;
};
void to_json(nlohmann::ordered_json& j, const AccessTokenStatisticRecord& r);
inline void to_json(nlohmann::json& j, const AccessTokenStatisticRecord& r) { api::plainJson(j, r); }
void to_json(nlohmann::ordered_json& j, const AccessTokenModelStatistic& r);
inline void to_json(nlohmann::json& j, const AccessTokenModelStatistic& r) { api::plainJson(j, r); }
void to_json(nlohmann::ordered_json& j, const AccessTokenStatistics& r);
inline void to_json(nlohmann::json& j, const AccessTokenStatistics& r) { api::plainJson(j, r); }

}  // namespace dv::ai
