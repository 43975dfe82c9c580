#include "app/sys/model/request/requests.h"

#include "core/error.h"

namespace dv::sys {

namespace {

using api::read;
using api::readId;
using api::readIds;
using api::readUnsigned;

// A number carried inside a JSON string ("2"), as the user list's status
// filter is sent; null or absent leaves 0.
void readQuotedUnsigned(const nlohmann::json& j, std::string_view key, int64_t& out) {
    const auto* v = api::findKey(j, key);
    if (!v || v->is_null()) return;
    readId(j, key, out);
    if (out < 0) throw Error("json: cannot read " + std::string(key) + " as an unsigned number");
}

// Present with a list (an empty one counts); null counts as absent.
bool hasList(const nlohmann::json& j, std::string_view key) {
    const auto* v = api::findKey(j, key);
    return v && v->is_array();
}

// The menu entry's own fields; a create body's base-record keys are not read.
void readResourceFields(const nlohmann::json& j, Resource& r) {
    readId(j, "pid", r.Pid);
    read(j, "title", r.Title);
    read(j, "alias", r.Alias);
    readUnsigned(j, "type", r.Type);
    read(j, "code", r.Code);
    read(j, "redirect", r.Redirect);
    read(j, "path", r.Path);
    read(j, "icon", r.Icon);
    readUnsigned(j, "status", r.Status);
    read(j, "sort", r.Sort);
    read(j, "component", r.Component);
    read(j, "color", r.Color);
    read(j, "hidden", r.Hidden);
    read(j, "parentRoute", r.ParentRoute);
    read(j, "keepAlive", r.KeepAlive);
    read(j, "query", r.Query);
}

}  // namespace

void from_json(const nlohmann::json& j, UserAssignSetParams& p) {
    api::requireObject(j);
    readId(j, "id", p.id);
    read(j, "username", p.username);
    read(j, "password", p.password);
    read(j, "realName", p.realName);
    read(j, "nickName", p.nickName);
    read(j, "avatar", p.avatar);
    readUnsigned(j, "sex", p.sex);
    read(j, "phone", p.phone);
    read(j, "email", p.email);
    read(j, "jobNum", p.jobNum);
    readIds(j, "roleIds", p.roleIds);
}
api::Rules validationRules(const UserAssignSetParams& p) { return {{"username", p.username}}; }

void from_json(const nlohmann::json& j, ResetPasswordParams& p) {
    api::requireObject(j);
    readIds(j, "ids", p.ids);
    read(j, "password", p.password);
}
api::Rules validationRules(const ResetPasswordParams& p) {
    return {{"ids", nlohmann::json(p.ids)}, {"password", p.password}};
}

void from_json(const nlohmann::json& j, AssignRolesParams& p) {
    api::requireObject(j);
    readIds(j, "userIds", p.userIds);
    readIds(j, "roleIds", p.roleIds);
    p.hasUserIds = hasList(j, "userIds");
    p.hasRoleIds = hasList(j, "roleIds");
}
api::Rules validationRules(const AssignRolesParams& p) {
    // A missing or null list fails; an empty list passes.
    return {{"userIds", p.hasUserIds}, {"roleIds", p.hasRoleIds}};
}

void from_json(const nlohmann::json& j, UserParams& p) {
    api::requireObject(j);
    read(j, "username", p.username);
    readQuotedUnsigned(j, "status", p.status);
}

void from_json(const nlohmann::json& j, UserPageParams& p) {
    db::from_json(j, static_cast<db::PageInfo&>(p));
    read(j, "username", p.username);
    read(j, "realName", p.realName);
    read(j, "nickName", p.nickName);
    readUnsigned(j, "sex", p.sex);
    read(j, "phone", p.phone);
    read(j, "email", p.email);
    readUnsigned(j, "status", p.status);
    read(j, "jobNum", p.jobNum);
}

void from_json(const nlohmann::json& j, RoleResourceSetParams& p) {
    api::requireObject(j);
    readId(j, "id", p.id);
    read(j, "name", p.name);
    read(j, "alias", p.alias);
    read(j, "remark", p.remark);
    readUnsigned(j, "status", p.status);
    readUnsigned(j, "sort", p.sort);
    readIds(j, "resourceIds", p.resourceIds);
}
api::Rules validationRules(const RoleResourceSetParams& p) { return {{"name", p.name}, {"alias", p.alias}}; }

void from_json(const nlohmann::json& j, RoleParams& p) {
    api::requireObject(j);
    read(j, "name", p.name);
}

void from_json(const nlohmann::json& j, RolePageParams& p) {
    db::from_json(j, static_cast<db::PageInfo&>(p));
    read(j, "name", p.name);
    read(j, "alias", p.alias);
    readUnsigned(j, "status", p.status);
}

void from_json(const nlohmann::json& j, ResourceCreateParams& p) {
    api::requireObject(j);
    readResourceFields(j, p.r);
}
api::Rules validationRules(const ResourceCreateParams& p) {
    return {{"pid", p.r.Pid}, {"title", p.r.Title}, {"type", p.r.Type}, {"path", p.r.Path}};
}

void from_json(const nlohmann::json& j, ResourceParams& p) {
    api::requireObject(j);
    read(j, "title", p.title);
}

void from_json(const nlohmann::json& j, ResourceApiCreateParams& p) {
    api::requireObject(j);
    readId(j, "resourceId", p.resourceId);
    read(j, "url", p.url);
    read(j, "method", p.method);
}
api::Rules validationRules(const ResourceApiCreateParams& p) {
    return {{"resourceId", p.resourceId}, {"url", p.url}, {"method", p.method}};
}

void from_json(const nlohmann::json& j, ResourceApiParams& p) {
    api::requireObject(j);
    readId(j, "resourceId", p.resourceId);
    read(j, "url", p.url);
}

void from_json(const nlohmann::json& j, LoginParams& p) {
    api::requireObject(j);
    read(j, "uuid", p.uuid);
    read(j, "username", p.username);
    read(j, "password", p.password);
    read(j, "captchaToken", p.captchaToken);
    read(j, "captchaCode", p.captchaCode);
}
api::Rules validationRules(const LoginParams& p) {
    return {{"username", p.username},
            {"password", p.password},
            {"captchaToken", p.captchaToken},
            {"captchaCode", p.captchaCode}};
}

void from_json(const nlohmann::json& j, TokenAuthorizationParams& p) {
    api::requireObject(j);
    read(j, "token", p.token);
    read(j, "captchaToken", p.captchaToken);
    read(j, "captchaCode", p.captchaCode);
}
api::Rules validationRules(const TokenAuthorizationParams& p) {
    return {{"token", p.token}, {"captchaToken", p.captchaToken}, {"captchaCode", p.captchaCode}};
}

void from_json(const nlohmann::json& j, RefreshTokenParams& p) {
    api::requireObject(j);
    read(j, "refreshToken", p.refreshToken);
}
api::Rules validationRules(const RefreshTokenParams& p) { return {{"refreshToken", p.refreshToken}}; }

}  // namespace dv::sys
