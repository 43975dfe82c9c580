/*
 * Writes push channels as JSON, in a fixed key order for ordered_json. Ids leave as decimal text,
 * so a client with 53-bit numbers, such as JavaScript, keeps 9007199254740993 exact. Reading a
 * list does nothing: the target keeps what it held.
 */
#include "app/apps/code-review/model/response/push_channel_view.h"

#include "core/api/json.h"

namespace dv::review {

void to_json(nlohmann::ordered_json& j, const PushChannelView& v) {
    j = nlohmann::ordered_json::object();
    j["id"] = std::to_string(v.id);
    j["projectId"] = std::to_string(v.projectId);
    j["type"] = v.type;
    j["name"] = v.name;
    j["enabled"] = v.enabled;
    j["config"] = v.config;
    j["secretConfigured"] = v.secretConfigured;
}

void to_json(nlohmann::ordered_json& j, const PushChannelList& l) {
    j = nlohmann::ordered_json::array();
    for (const auto& v : l.items) j.push_back(v);
}

void to_json(nlohmann::json& j, const PushChannelView& v) { api::plainJson(j, v); }
void to_json(nlohmann::json& j, const PushChannelList& l) { api::plainJson(j, l); }

void from_json(const nlohmann::json&, PushChannelList&) {}

}  // namespace dv::review
