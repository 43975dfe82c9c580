#pragma once
// Request records of the key, tag, statistics and call-log routes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/api/validate.h"
#include "core/db/page.h"

namespace dv::ai {

struct AccessTokenSaveParams;  // app/ai/service/keys/access_token_service.h

struct AccessTokenResetParams {
    int64_t id = 0;
};

struct AccessTokenTagUpdateParams {
    int64_t id = 0;
    std::optional<std::vector<int64_t>> tagIds;  // absent or null: no tags
};

struct AccessTokenTagSortParams {
    std::vector<int64_t> ids;
};

struct AccessTokenPageParams {
    db::PageInfo page;
    std::string keyword;
    std::string name;
    uint32_t status = 0;
};

struct AccessTokenStatisticsParams {
    db::PageInfo page;
    std::string keyword;
    int64_t tagId = 0;
    int64_t accessTokenId = 0;  // never read from JSON: set for a key-holder session
    int64_t startAt = 0;
    int64_t endAt = 0;
};

struct CallLogPageParams {
    db::PageInfo page;
    std::string keyword;
    std::string model;
    int64_t providerId = 0;
    int64_t channelId = 0;
    int64_t accessTokenId = 0;
    uint32_t success = 0;
    int64_t startAt = 0;
    int64_t endAt = 0;
};

void from_json(const nlohmann::json& j, AccessTokenResetParams& p);
void from_json(const nlohmann::json& j, AccessTokenTagUpdateParams& p);
void from_json(const nlohmann::json& j, AccessTokenTagSortParams& p);
void from_json(const nlohmann::json& j, AccessTokenPageParams& p);
void from_json(const nlohmann::json& j, AccessTokenStatisticsParams& p);
void from_json(const nlohmann::json& j, CallLogPageParams& p);
// The key record itself, noting whether "tagIds" was given (an empty list
// included): a save without it keeps the key's tags.
void from_json(const nlohmann::json& j, AccessTokenSaveParams& p);

api::Rules validationRules(const AccessTokenResetParams& p);
api::Rules validationRules(const AccessTokenTagUpdateParams& p);
api::Rules validationRules(const AccessTokenTagSortParams& p);

}  // namespace dv::ai
