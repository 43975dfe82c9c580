/*
 * Turns the answer records into JSON. nlohmann::json finds these to_json overloads by argument
 * type, so assigning a record, or a vector of records, to a json value runs them, and nested
 * children are written by recursion. Records that wrap a table row write the row first and then
 * add their own keys to it.
 */
#include "app/sys/model/response/sys_responses.h"

namespace dv::sys {

namespace {
// Starts from an explicit array so that an empty list gives [] and not null; {7, 12} gives ["7",
// "12"].
nlohmann::json idList(const std::vector<int64_t>& ids) {
    nlohmann::json out = nlohmann::json::array();
    for (int64_t id : ids) out.push_back(idJson(id));
    return out;
}
}  // namespace

void to_json(nlohmann::json& j, const CaptchaResp& r) { j = {{"token", r.token}, {"base64Image", r.base64Image}}; }

void to_json(nlohmann::json& j, const PublicKeyResp& r) { j = {{"uuid", r.uuid}, {"publicKey", r.publicKey}}; }

void to_json(nlohmann::json& j, const LoginResp& r) {
    j = {{"user", r.user}, {"token", r.token}, {"refreshToken", r.refreshToken}, {"loginType", r.loginType}};
    if (r.expiresAt != 0) j["expiresAt"] = r.expiresAt;
}

void to_json(nlohmann::json& j, const UserResp& r) {
    // This assignment replaces the whole value, so it has to come before roleIds is added.
    j = r.user;
    j["roleIds"] = idList(r.roleIds);
}

void to_json(nlohmann::json& j, const RoleResp& r) {
    j = r.role;
    j["resourceIds"] = idList(r.resourceIds);
}

void to_json(nlohmann::json& j, const ResourceTreeResp& r) {
    j = r.resource;
    if (!r.children.empty()) j["children"] = r.children;
}

void to_json(nlohmann::json& j, const ResourceTree& t) {
    j = t.nodes.empty() ? nlohmann::json(nullptr) : nlohmann::json(t.nodes);
}

void to_json(nlohmann::json& j, const MenuResp& m) {
    j = {{"name", m.name}, {"path", m.path}, {"component", m.component}};
    if (!m.redirect.empty()) j["redirect"] = m.redirect;
    j["meta"] = {{"title", m.title},   {"icon", m.icon},           {"type", m.type},
                 {"hidden", m.hidden}, {"parentRoute", m.parentRoute}, {"order", m.order}};
    if (!m.children.empty()) j["children"] = m.children;
}

void to_json(nlohmann::json& j, const MenuListResp& r) {
    if (!r.granted) {
        j = {{"menus", nullptr}, {"permissions", nullptr}};
        return;
    }
    // A caller can hold entries of which none hangs below the root; then menus alone is null and
    // permissions is still [].
    j = {{"menus", r.menus.empty() ? nlohmann::json(nullptr) : nlohmann::json(r.menus)},
         {"permissions", nlohmann::json::array()}};
}

}  // namespace dv::sys
