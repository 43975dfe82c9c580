/*
 * Writes the system records as JSON for the answers. Each to_json starts from an empty object,
 * adds the shared base fields through putModel where the record has them, and then its own fields.
 * The put helpers leave out zero and empty values, while direct assignments write the key whatever
 * the value is. The library finds these overloads by argument type, so they must stay in the
 * records' namespace.
 */
#include "app/sys/model/records.h"

namespace dv::sys {

namespace {

using json = nlohmann::json;

// IDs go out as text because a 64-bit value above 2^53 would lose digits in clients that read JSON
// numbers as doubles. An ID of 0 counts as unset and is omitted.
void putId(json& j, const char* k, int64_t v) {
    if (v != 0) j[k] = std::to_string(v);
}
void putText(json& j, const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
}
// Zero is omitted, so a status of 0 reaches the client as a missing key and not as 0.
void putNum(json& j, const char* k, int64_t v) {
    if (v != 0) j[k] = v;
}

void putModel(json& j, const Model& m) {
    putId(j, "id", m.id);
    putId(j, "createdId", m.createdId);
    putText(j, "createdBy", m.createdBy);
    putNum(j, "createdAt", m.createdAt);
    putText(j, "updatedBy", m.updatedBy);
    putNum(j, "updatedAt", m.updatedAt);
}

}  // namespace

// Unlike putId this keeps zero: idJson(0) is "0".
json idJson(int64_t id) { return std::to_string(id); }

// Fields are listed by hand, so a member added to User stays out of the answers until it gets a
// line here.
void to_json(json& j, const User& v) {
    j = json::object();
    putModel(j, v);
    j["username"] = v.username;
    putText(j, "realName", v.realName);
    putText(j, "nickName", v.nickName);
    putText(j, "avatar", v.avatar);
    putNum(j, "sex", v.sex);
    putText(j, "phone", v.phone);
    putNum(j, "phoneVerified", v.phoneVerified);
    putText(j, "email", v.email);
    putNum(j, "emailVerified", v.emailVerified);
    putNum(j, "status", v.status);
    putText(j, "jobNum", v.jobNum);
    putNum(j, "loginTime", v.loginTime);
    putNum(j, "pwdTime", v.pwdTime);
}

void to_json(json& j, const Role& v) {
    j = json::object();
    putModel(j, v);
    putText(j, "name", v.name);
    putText(j, "alias", v.alias);
    putText(j, "remark", v.remark);
    putNum(j, "status", v.status);
    putNum(j, "sort", v.sort);
}

void to_json(json& j, const UserRole& v) {
    j = json::object();
    putId(j, "id", v.id);
    // Both ends of the link are written even when 0, while the link's own id may be left out.
    j["userId"] = idJson(v.userId);
    j["roleId"] = idJson(v.roleId);
}

void to_json(json& j, const Resource& v) {
    j = json::object();
    putModel(j, v);
    putId(j, "pid", v.pid);
    putText(j, "title", v.title);
    putText(j, "alias", v.alias);
    putNum(j, "type", v.type);
    putText(j, "code", v.code);
    putText(j, "redirect", v.redirect);
    putText(j, "path", v.path);
    putText(j, "icon", v.icon);
    putNum(j, "status", v.status);
    putNum(j, "sort", v.sort);
    putText(j, "component", v.component);
    putText(j, "color", v.color);
    // Flags are assigned directly so that false is visible in the answer; the same goes for
    // keepAlive.
    j["hidden"] = v.hidden;
    putText(j, "parentRoute", v.parentRoute);
    j["keepAlive"] = v.keepAlive;
    putText(j, "query", v.query);
}

void to_json(json& j, const RoleResource& v) {
    j = json::object();
    putId(j, "id", v.id);
    j["roleId"] = idJson(v.roleId);
    j["resourceId"] = idJson(v.resourceId);
}

// The parent's ID goes out under the key resource_id, so readers of this answer must use that
// spelling.
void to_json(json& j, const ResourceApi& v) {
    j = json::object();
    putModel(j, v);
    putId(j, "resource_id", v.resourceId);
    putText(j, "url", v.url);
    putText(j, "method", v.method);
}

void to_json(json& j, const UserSession& v) {
    j = json::object();
    putId(j, "id", v.id);
    putNum(j, "createdAt", v.createdAt);
    j["userId"] = idJson(v.userId);
    // Session texts are written even when empty, so these keys can be relied on; createdAt and st
    // disappear when 0.
    j["username"] = v.username;
    j["sid"] = v.sid;
    j["browser"] = v.browser;
    j["ip"] = v.ip;
    putNum(j, "st", v.st);
}

}  // namespace dv::sys
