#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/api/validate.h"
#include "core/db/page.h"

namespace dv::ai {

// The body of every status switch of the gateway's resources and keys.
struct StatusChangeParams {
    int64_t Id = 0;
    uint32_t Status = 0;
};

// Page parameters of the gateway lists; PageInfo's keys stand beside the
// filters in the JSON body.
struct ProviderPageParams {
    db::PageInfo PageInfo;
    std::string Keyword;
    std::string Name;
    std::string Code;
    std::string Protocol;
    uint32_t Status = 0;
};

struct ProxyPageParams {
    db::PageInfo PageInfo;
    std::string Keyword;
    std::string Name;
    std::string Region;
    uint32_t Status = 0;
};

struct ChannelPageParams {
    db::PageInfo PageInfo;
    int64_t ProviderId = 0;
    std::string Keyword;
    std::string Name;
    std::string Model;
    uint32_t Status = 0;
};

struct ChannelAccountPageParams {
    db::PageInfo PageInfo;
    int64_t ChannelId = 0;
    std::string Keyword;
    std::string Name;
    uint32_t Status = 0;
};

// Case-insensitive keys, unknown keys ignored, a wrong type throws dv::Error.
void from_json(const nlohmann::json& j, StatusChangeParams& p);
void from_json(const nlohmann::json& j, ProviderPageParams& p);
void from_json(const nlohmann::json& j, ProxyPageParams& p);
void from_json(const nlohmann::json& j, ChannelPageParams& p);
void from_json(const nlohmann::json& j, ChannelAccountPageParams& p);

// The required fields: id, status.
api::Rules validationRules(const StatusChangeParams& p);

}  // namespace dv::ai
