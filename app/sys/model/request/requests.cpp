#include "app/sys/model/request/requests.h"

namespace dv::sys {

namespace {

#define REQUIRE(cond, field) \
    if (!(cond)) return requiredMessage(field)

void pageInfo(const Body& b, db::PageInfo& p) {
    p.SearchCount = b.integer("searchCount");
    p.Page = b.integer("page");
    p.PageSize = b.integer("pageSize");
}

void model(const Body& b, Model& m) {
    m.id = b.id("id");
    m.createdId = b.id("createdId");
    m.createdBy = b.text("createdBy");
    m.createdAt = b.integer("createdAt");
    m.updatedBy = b.text("updatedBy");
    m.updatedAt = b.integer("updatedAt");
}

void resourceFields(const Body& b, Resource& r) {
    r.pid = b.id("pid");
    r.title = b.text("title");
    r.alias = b.text("alias");
    r.type = b.unsignedInt("type");
    r.code = b.text("code");
    r.redirect = b.text("redirect");
    r.path = b.text("path");
    r.icon = b.text("icon");
    r.status = b.unsignedInt("status");
    r.sort = b.integer("sort");
    r.component = b.text("component");
    r.color = b.text("color");
    r.hidden = b.boolean("hidden");
    r.parentRoute = b.text("parentRoute");
    r.keepAlive = b.boolean("keepAlive");
    r.query = b.text("query");
}

}  // namespace

IdsReq IdsReq::decode(const Body& b) { return {b.ids("ids")}; }

UserAssignSetParams UserAssignSetParams::decode(const Body& b) {
    UserAssignSetParams p;
    p.id = b.id("id");
    p.username = b.text("username");
    p.password = b.text("password");
    p.realName = b.text("realName");
    p.nickName = b.text("nickName");
    p.avatar = b.text("avatar");
    p.sex = b.unsignedInt("sex");
    p.phone = b.text("phone");
    p.email = b.text("email");
    p.jobNum = b.text("jobNum");
    p.roleIds = b.ids("roleIds");
    return p;
}
std::optional<std::string> UserAssignSetParams::validate() const {
    REQUIRE(!username.empty(), "username");
    return std::nullopt;
}

ResetPasswordParams ResetPasswordParams::decode(const Body& b) { return {b.ids("ids"), b.text("password")}; }
std::optional<std::string> ResetPasswordParams::validate() const {
    REQUIRE(!ids.empty(), "ids");
    REQUIRE(!password.empty(), "password");
    return std::nullopt;
}

AssignRolesParams AssignRolesParams::decode(const Body& b) {
    AssignRolesParams p;
    p.userIds = b.ids("userIds");
    p.roleIds = b.ids("roleIds");
    p.hasUserIds = b.hasList("userIds");
    p.hasRoleIds = b.hasList("roleIds");
    return p;
}
std::optional<std::string> AssignRolesParams::validate() const {
    // A missing or null list fails; an empty list passes.
    REQUIRE(hasUserIds, "userIds");
    REQUIRE(hasRoleIds, "roleIds");
    return std::nullopt;
}

UserParams UserParams::decode(const Body& b) { return {b.text("username"), b.quotedUnsigned("status")}; }

UserPageParams UserPageParams::decode(const Body& b) {
    UserPageParams p;
    pageInfo(b, p);
    p.username = b.text("username");
    p.realName = b.text("realName");
    p.nickName = b.text("nickName");
    p.sex = b.unsignedInt("sex");
    p.phone = b.text("phone");
    p.email = b.text("email");
    p.status = b.unsignedInt("status");
    p.jobNum = b.text("jobNum");
    return p;
}

RoleResourceSetParams RoleResourceSetParams::decode(const Body& b) {
    RoleResourceSetParams p;
    p.id = b.id("id");
    p.name = b.text("name");
    p.alias = b.text("alias");
    p.remark = b.text("remark");
    p.status = b.unsignedInt("status");
    p.sort = b.unsignedInt("sort");
    p.resourceIds = b.ids("resourceIds");
    return p;
}
std::optional<std::string> RoleResourceSetParams::validate() const {
    REQUIRE(!name.empty(), "name");
    REQUIRE(!alias.empty(), "alias");
    return std::nullopt;
}

RoleParams RoleParams::decode(const Body& b) { return {b.text("name")}; }

RolePageParams RolePageParams::decode(const Body& b) {
    RolePageParams p;
    pageInfo(b, p);
    p.name = b.text("name");
    p.alias = b.text("alias");
    p.status = b.unsignedInt("status");
    return p;
}

ResourceCreateParams ResourceCreateParams::decode(const Body& b) {
    ResourceCreateParams p;
    resourceFields(b, p.r);
    return p;
}
std::optional<std::string> ResourceCreateParams::validate() const {
    REQUIRE(r.pid != 0, "pid");
    REQUIRE(!r.title.empty(), "title");
    REQUIRE(r.type != 0, "type");
    REQUIRE(!r.path.empty(), "path");
    return std::nullopt;
}

ResourceParams ResourceParams::decode(const Body& b) { return {b.text("title")}; }

ResourceApiCreateParams ResourceApiCreateParams::decode(const Body& b) {
    return {b.id("resourceId"), b.text("url"), b.text("method")};
}
std::optional<std::string> ResourceApiCreateParams::validate() const {
    REQUIRE(resourceId != 0, "resourceId");
    REQUIRE(!url.empty(), "url");
    REQUIRE(!method.empty(), "method");
    return std::nullopt;
}

ResourceApiParams ResourceApiParams::decode(const Body& b) { return {b.id("resourceId"), b.text("url")}; }

User decodeUser(const Body& b) {
    User u;
    model(b, u);
    u.username = b.text("username");
    u.realName = b.text("realName");
    u.nickName = b.text("nickName");
    u.avatar = b.text("avatar");
    u.sex = b.unsignedInt("sex");
    u.phone = b.text("phone");
    u.phoneVerified = b.unsignedInt("phoneVerified");
    u.email = b.text("email");
    u.emailVerified = b.unsignedInt("emailVerified");
    u.status = b.unsignedInt("status");
    u.jobNum = b.text("jobNum");
    u.loginTime = b.integer("loginTime");
    u.pwdTime = b.integer("pwdTime");
    return u;
}

Role decodeRole(const Body& b) {
    Role r;
    model(b, r);
    r.name = b.text("name");
    r.alias = b.text("alias");
    r.remark = b.text("remark");
    r.status = b.unsignedInt("status");
    r.sort = b.integer("sort");
    return r;
}

Resource decodeResource(const Body& b) {
    Resource r;
    model(b, r);
    resourceFields(b, r);
    return r;
}

ResourceApi decodeResourceApi(const Body& b) {
    ResourceApi r;
    model(b, r);
    r.resourceId = b.id("resource_id");
    r.url = b.text("url");
    r.method = b.text("method");
    return r;
}

LoginParams LoginParams::decode(const Body& b) {
    return {b.text("uuid"), b.text("username"), b.text("password"), b.text("captchaToken"), b.text("captchaCode")};
}
std::optional<std::string> LoginParams::validate() const {
    REQUIRE(!username.empty(), "username");
    REQUIRE(!password.empty(), "password");
    REQUIRE(!captchaToken.empty(), "captchaToken");
    REQUIRE(!captchaCode.empty(), "captchaCode");
    return std::nullopt;
}

TokenAuthorizationParams TokenAuthorizationParams::decode(const Body& b) {
    return {b.text("token"), b.text("captchaToken"), b.text("captchaCode")};
}
std::optional<std::string> TokenAuthorizationParams::validate() const {
    REQUIRE(!token.empty(), "token");
    REQUIRE(!captchaToken.empty(), "captchaToken");
    REQUIRE(!captchaCode.empty(), "captchaCode");
    return std::nullopt;
}

RefreshTokenParams RefreshTokenParams::decode(const Body& b) { return {b.text("refreshToken")}; }
std::optional<std::string> RefreshTokenParams::validate() const {
    REQUIRE(!refreshToken.empty(), "refreshToken");
    return std::nullopt;
}

}  // namespace dv::sys
