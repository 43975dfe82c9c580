#include "app/ai/model/request/ai_requests.h"

#include "core/db/record.h"
#include "core/error.h"
#include "toolkit/strings.h"

namespace dv::ai {

namespace request {

const nlohmann::json* field(const nlohmann::json& object, std::string_view name) {
    if (!object.is_object()) throw Error("expected a JSON object");
    const nlohmann::json* found = nullptr;
    for (auto it = object.begin(); it != object.end(); ++it)
        if (toolkit::iequals(it.key(), name)) found = &it.value();
    return found && !found->is_null() ? found : nullptr;
}

void readText(const nlohmann::json& object, std::string_view name, std::string& out) {
    if (auto f = field(object, name)) {
        if (!f->is_string()) throw Error("json: cannot read " + std::string(name) + " as text");
        out = f->get<std::string>();
    }
}

void readUnsigned(const nlohmann::json& object, std::string_view name, uint32_t& out) {
    if (auto f = field(object, name)) {
        if (!f->is_number_unsigned() || f->get<uint64_t>() > UINT32_MAX)
            throw Error("json: cannot read " + std::string(name) + " as an unsigned number");
        out = static_cast<uint32_t>(f->get<uint64_t>());
    }
}

void readId(const nlohmann::json& object, std::string_view name, int64_t& out) {
    if (auto f = field(object, name)) {
        if (!f->is_string()) throw Error("invalid snowflake ID " + nlohmann::json(f->dump()).dump());
        out = db::detail::parseIdText(f->get_ref<const std::string&>());
    }
}

}  // namespace request

using namespace request;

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
