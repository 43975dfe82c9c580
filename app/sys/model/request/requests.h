#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/sys/model/body.h"
#include "core/api/json.h"
#include "app/sys/model/sys_models.h"
#include "app/sys/service/common.h"

// Request bodies of the system administration. Each `decode` reads a body
// (throwing BodyError on a wrong type); each `validate` gives the message of
// the first `required` rule that fails, in field order.
namespace dv::sys {

using IdsReq = api::IdsReq;

struct UserAssignSetParams {
    int64_t id = 0;
    std::string username;
    std::string password;
    std::string realName, nickName, avatar;
    int64_t sex = 0;
    std::string phone, email, jobNum;
    std::vector<int64_t> roleIds;
    static UserAssignSetParams decode(const Body& b);
    std::optional<std::string> validate() const;
};

struct ResetPasswordParams {
    std::vector<int64_t> ids;
    std::string password;
    static ResetPasswordParams decode(const Body& b);
    std::optional<std::string> validate() const;
};

struct AssignRolesParams {
    std::vector<int64_t> userIds, roleIds;
    bool hasUserIds = false, hasRoleIds = false;
    static AssignRolesParams decode(const Body& b);
    std::optional<std::string> validate() const;
};

struct UserParams {
    std::string username;
    int64_t status = 0;
    static UserParams decode(const Body& b);
};

struct UserPageParams : db::PageInfo {
    std::string username, realName, nickName;
    int64_t sex = 0;
    std::string phone, email;
    int64_t status = 0;
    std::string jobNum;
    static UserPageParams decode(const Body& b);
};

struct RoleResourceSetParams {
    int64_t id = 0;
    std::string name, alias, remark;
    int64_t status = 0, sort = 0;
    std::vector<int64_t> resourceIds;
    static RoleResourceSetParams decode(const Body& b);
    std::optional<std::string> validate() const;
};

struct RoleParams {
    std::string name;
    static RoleParams decode(const Body& b);
};

struct RolePageParams : db::PageInfo {
    std::string name, alias;
    int64_t status = 0;
    static RolePageParams decode(const Body& b);
};

struct ResourceCreateParams {
    Resource r;  // every field of the request; the base record is not read
    static ResourceCreateParams decode(const Body& b);
    std::optional<std::string> validate() const;
};

struct ResourceParams {
    std::string title;
    static ResourceParams decode(const Body& b);
};

struct ResourceApiCreateParams {
    int64_t resourceId = 0;
    std::string url, method;
    static ResourceApiCreateParams decode(const Body& b);
    std::optional<std::string> validate() const;
};

struct ResourceApiParams {
    int64_t resourceId = 0;
    std::string url;
    static ResourceApiParams decode(const Body& b);
};

// Update bodies: the table records themselves (base record names included).
User decodeUser(const Body& b);
Role decodeRole(const Body& b);
Resource decodeResource(const Body& b);
ResourceApi decodeResourceApi(const Body& b);

// Sign-in.
struct LoginParams {
    std::string uuid, username, password, captchaToken, captchaCode;
    static LoginParams decode(const Body& b);
    std::optional<std::string> validate() const;
};

struct TokenAuthorizationParams {
    std::string token, captchaToken, captchaCode;
    static TokenAuthorizationParams decode(const Body& b);
    std::optional<std::string> validate() const;
};

struct RefreshTokenParams {
    std::string refreshToken;
    static RefreshTokenParams decode(const Body& b);
    std::optional<std::string> validate() const;
};

}  // namespace dv::sys
