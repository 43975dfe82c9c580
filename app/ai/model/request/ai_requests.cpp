#include "app/ai/model/request/ai_requests.h"

#include "core/api/json.h"
#include "core/error.h"

namespace dv::ai {

namespace {
using api::readId;
using api::readUnsigned;
void readText(const nlohmann::json& j, std::string_view key, std::string& out) {
    if (!j.is_object()) throw Error("expected a JSON object");
    api::read(j, key, out);
}
}  // namespace

void from_json(const nlohmann::json& j, ProviderPageParams& p) {
    from_json(j, p.PageInfo);
    readText(j, "keyword", p.Keyword);
    readText(j, "name", p.Name);
    readText(j, "code", p.Code);
    readText(j, "protocol", p.Protocol);
    readUnsigned(j, "status", p.Status);
}

void from_json(const nlohmann::json& j, ProxyPageParams& p) {
    from_json(j, p.PageInfo);
    readText(j, "keyword", p.Keyword);
    readText(j, "name", p.Name);
    readText(j, "region", p.Region);
    readUnsigned(j, "status", p.Status);
}

void from_json(const nlohmann::json& j, ChannelPageParams& p) {
    from_json(j, p.PageInfo);
    readId(j, "providerId", p.ProviderId);
    readText(j, "keyword", p.Keyword);
    readText(j, "name", p.Name);
    readText(j, "model", p.Model);
    readUnsigned(j, "status", p.Status);
}

void from_json(const nlohmann::json& j, ChannelAccountPageParams& p) {
    from_json(j, p.PageInfo);
    readId(j, "channelId", p.ChannelId);
    readText(j, "keyword", p.Keyword);
    readText(j, "name", p.Name);
    readUnsigned(j, "status", p.Status);
}

}  // namespace dv::ai
