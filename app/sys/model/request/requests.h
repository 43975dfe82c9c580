#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/sys/model/sys_models.h"
#include "app/sys/service/common.h"
#include "core/api/json.h"
#include "core/api/validate.h"

// Request bodies of the system administration. Each is read by its
// `from_json` (a body must be a JSON object; a wrong type throws) and, where
// it has required fields, checked by its `validationRules`, in field order.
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
};

struct ResetPasswordParams {
    std::vector<int64_t> ids;
    std::string password;
};

struct AssignRolesParams {
    std::vector<int64_t> userIds, roleIds;
    bool hasUserIds = false, hasRoleIds = false;
};

struct UserParams {
    std::string username;
    int64_t status = 0;
};

struct UserPageParams : db::PageInfo {
    std::string username, realName, nickName;
    int64_t sex = 0;
    std::string phone, email;
    int64_t status = 0;
    std::string jobNum;
};

struct RoleResourceSetParams {
    int64_t id = 0;
    std::string name, alias, remark;
    int64_t status = 0, sort = 0;
    std::vector<int64_t> resourceIds;
};

struct RoleParams {
    std::string name;
};

struct RolePageParams : db::PageInfo {
    std::string name, alias;
    int64_t status = 0;
};

struct ResourceCreateParams {
    Resource r;  // every field of the request; the base record is not read
};

struct ResourceParams {
    std::string title;
};

struct ResourceApiCreateParams {
    int64_t resourceId = 0;
    std::string url, method;
};

struct ResourceApiParams {
    int64_t resourceId = 0;
    std::string url;
};

// Sign-in.
struct LoginParams {
    std::string uuid, username, password, captchaToken, captchaCode;
};

struct TokenAuthorizationParams {
    std::string token, captchaToken, captchaCode;
};

struct RefreshTokenParams {
    std::string refreshToken;
};

void from_json(const nlohmann::json& j, UserAssignSetParams& p);
void from_json(const nlohmann::json& j, ResetPasswordParams& p);
void from_json(const nlohmann::json& j, AssignRolesParams& p);
void from_json(const nlohmann::json& j, UserParams& p);
void from_json(const nlohmann::json& j, UserPageParams& p);
void from_json(const nlohmann::json& j, RoleResourceSetParams& p);
void from_json(const nlohmann::json& j, RoleParams& p);
void from_json(const nlohmann::json& j, RolePageParams& p);
void from_json(const nlohmann::json& j, ResourceCreateParams& p);
void from_json(const nlohmann::json& j, ResourceParams& p);
void from_json(const nlohmann::json& j, ResourceApiCreateParams& p);
void from_json(const nlohmann::json& j, ResourceApiParams& p);
void from_json(const nlohmann::json& j, LoginParams& p);
void from_json(const nlohmann::json& j, TokenAuthorizationParams& p);
void from_json(const nlohmann::json& j, RefreshTokenParams& p);

api::Rules validationRules(const UserAssignSetParams& p);
api::Rules validationRules(const ResetPasswordParams& p);
api::Rules validationRules(const AssignRolesParams& p);
api::Rules validationRules(const RoleResourceSetParams& p);
api::Rules validationRules(const ResourceCreateParams& p);
api::Rules validationRules(const ResourceApiCreateParams& p);
api::Rules validationRules(const LoginParams& p);
api::Rules validationRules(const TokenAuthorizationParams& p);
api::Rules validationRules(const RefreshTokenParams& p);

}  // namespace dv::sys
