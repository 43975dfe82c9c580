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

void model(const Body& b, db::MODEL& m) {
    m.ID = b.id("id");
    m.CreatedId = b.id("createdId");
    m.CreatedBy = b.text("createdBy");
    m.CreatedAt = b.integer("createdAt");
    m.UpdatedBy = b.text("updatedBy");
    m.UpdatedAt = b.integer("updatedAt");
}

void resourceFields(const Body& b, Resource& r) {
    r.Pid = b.id("pid");
    r.Title = b.text("title");
    r.Alias = b.text("alias");
    r.Type = b.unsignedInt("type");
    r.Code = b.text("code");
    r.Redirect = b.text("redirect");
    r.Path = b.text("path");
    r.Icon = b.text("icon");
    r.Status = b.unsignedInt("status");
    r.Sort = b.integer("sort");
    r.Component = b.text("component");
    r.Color = b.text("color");
    r.Hidden = b.boolean("hidden");
    r.ParentRoute = b.text("parentRoute");
    r.KeepAlive = b.boolean("keepAlive");
    r.Query = b.text("query");
}

}  // namespace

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
    REQUIRE(r.Pid != 0, "pid");
    REQUIRE(!r.Title.empty(), "title");
    REQUIRE(r.Type != 0, "type");
    REQUIRE(!r.Path.empty(), "path");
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
    u.Username = b.text("username");
    u.RealName = b.text("realName");
    u.NickName = b.text("nickName");
    u.Avatar = b.text("avatar");
    u.Sex = b.unsignedInt("sex");
    u.Phone = b.text("phone");
    u.PhoneVerified = b.unsignedInt("phoneVerified");
    u.Email = b.text("email");
    u.EmailVerified = b.unsignedInt("emailVerified");
    u.Status = b.unsignedInt("status");
    u.JobNum = b.text("jobNum");
    u.LoginTime = b.integer("loginTime");
    u.PwdTime = b.integer("pwdTime");
    return u;
}

Role decodeRole(const Body& b) {
    Role r;
    model(b, r);
    r.Name = b.text("name");
    r.Alias = b.text("alias");
    r.Remark = b.text("remark");
    r.Status = b.unsignedInt("status");
    r.Sort = b.integer("sort");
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
    r.ResourceId = b.id("resource_id");
    r.Url = b.text("url");
    r.Method = b.text("method");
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
