/*
 * Turns JSON bodies into the status-change and page-parameter records and names the fields a
 * status change must carry. Each page reader hands the whole body to the paging record first, then
 * reads its filters from that same object. Plain text filters go through api::read, while ids and
 * status values use the dedicated readers for their integer types.
 */
#include "app/ai/model/request/ai_requests.h"

#include "core/api/json.h"
#include "core/error.h"

namespace dv::ai {

namespace {
using api::readId;
using api::readUnsigned;
}  // namespace

void from_json(const nlohmann::json& j, StatusChangeParams& p) {
    api::requireObject(j);
    readId(j, "id", p.Id);
    readUnsigned(j, "status", p.Status);
}
// The rules see the filled record, not the JSON, so an id sent as 0 looks the same as the default
// 0.
api::Rules validationRules(const StatusChangeParams& p) { return {{"id", p.Id}, {"status", p.Status}}; }

void from_json(const nlohmann::json& j, ProviderPageParams& p) {
    // The argument's type selects the db::PageInfo reader, which gets the whole body rather than a
    // nested object.
    from_json(j, p.PageInfo);
    api::read(j, "keyword", p.Keyword);
    api::read(j, "name", p.Name);
    api::read(j, "code", p.Code);
    api::read(j, "protocol", p.Protocol);
    readUnsigned(j, "status", p.Status);
}

void from_json(const nlohmann::json& j, ProxyPageParams& p) {
    from_json(j, p.PageInfo);
    api::read(j, "keyword", p.Keyword);
    api::read(j, "name", p.Name);
    api::read(j, "region", p.Region);
    readUnsigned(j, "status", p.Status);
}

void from_json(const nlohmann::json& j, ChannelPageParams& p) {
    from_json(j, p.PageInfo);
    readId(j, "providerId", p.ProviderId);
    api::read(j, "keyword", p.Keyword);
    api::read(j, "name", p.Name);
    api::read(j, "model", p.Model);
    readUnsigned(j, "status", p.Status);
}

void from_json(const nlohmann::json& j, ChannelAccountPageParams& p) {
    from_json(j, p.PageInfo);
    readId(j, "channelId", p.ChannelId);
    api::read(j, "keyword", p.Keyword);
    api::read(j, "name", p.Name);
    readUnsigned(j, "status", p.Status);
}

}  // namespace dv::ai
