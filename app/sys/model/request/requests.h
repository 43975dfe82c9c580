/*
 * Defines the params structs that carry a parsed request body from the handlers to the services. A
 * struct's members hold the values, and its static fields() describes how JSON fills them, so
 * adding a key means changing both the struct here and its table in requests.cpp. Keys that are
 * absent leave the initial values below in place, which makes zero and empty mean "not sent"
 * unless a separate flag says otherwise.
 */
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/sys/model/sys_models.h"
#include "app/sys/service/common.h"
#include "core/api/json.h"

// Request bodies of the system administration. Each declares its JSON form
// once (fields()): a body must be a JSON object, a wrong type throws, and the
// required fields are checked in field order.
namespace dv::sys {

using IdsReq = api::IdsReq;

// Serves bodies with and without an id; 0 is what the service sees when none was sent.
struct UserAssignSetParams {
    int64_t id = 0;
    std::string username;
    std::string password;
    std::string realName, nickName, avatar;
    int64_t sex = 0;
    std::string phone, email, jobNum;
    std::vector<int64_t> roleIds;

    static const api::Fields<UserAssignSetParams>& fields();
};

struct ResetPasswordParams {
    // One password is sent for the whole list of users.
    std::vector<int64_t> ids;
    std::string password;

    static const api::Fields<ResetPasswordParams>& fields();
};

struct AssignRolesParams {
    std::vector<int64_t> userIds, roleIds;
    // Set when the key held a list, even an empty one. The vectors alone cannot show this, because
    // a missing list also leaves them empty.
    bool hasUserIds = false, hasRoleIds = false;

    static const api::Fields<AssignRolesParams>& fields();
};

struct UserParams {
    std::string username;
    // Sent as quoted text but stored as a number, so the service compares it like the status in
    // UserPageParams.
    int64_t status = 0;

    static const api::Fields<UserParams>& fields();
};

// Inherits the paging values, so a service can treat it as a db::PageInfo and read the filters
// from the same object.
struct UserPageParams : db::PageInfo {
    std::string username, realName, nickName;
    int64_t sex = 0;
    std::string phone, email;
    int64_t status = 0;
    std::string jobNum;

    static const api::Fields<UserPageParams>& fields();
};

struct RoleResourceSetParams {
    int64_t id = 0;
    std::string name, alias, remark;
    int64_t status = 0, sort = 0;
    // May be empty either because the list was empty or because it was not sent.
    std::vector<int64_t> resourceIds;

    static const api::Fields<RoleResourceSetParams>& fields();
};

struct RoleParams {
    std::string name;

    static const api::Fields<RoleParams>& fields();
};

struct RolePageParams : db::PageInfo {
    std::string name, alias;
    int64_t status = 0;

    static const api::Fields<RolePageParams>& fields();
};

struct ResourceCreateParams {
    Resource r;  // every field of the request; the base record is not read

    static const api::Fields<ResourceCreateParams>& fields();
};

struct ResourceParams {
    std::string title;

    static const api::Fields<ResourceParams>& fields();
};

struct ResourceApiCreateParams {
    // Sent as quoted text under resourceId and required on creation; in ResourceApiParams the same
    // key is optional.
    int64_t resourceId = 0;
    std::string url, method;

    static const api::Fields<ResourceApiCreateParams>& fields();
};

struct ResourceApiParams {
    int64_t resourceId = 0;
    std::string url;

    static const api::Fields<ResourceApiParams>& fields();
};

// Sign-in.
struct LoginParams {
    // All but uuid are required for a sign-in.
    std::string uuid, username, password, captchaToken, captchaCode;

    static const api::Fields<LoginParams>& fields();
};

struct TokenAuthorizationParams {
    std::string token, captchaToken, captchaCode;

    static const api::Fields<TokenAuthorizationParams>& fields();
};

struct RefreshTokenParams {
    // The only input of a refresh; sender details are taken from the HTTP context instead.
    std::string refreshToken;

    static const api::Fields<RefreshTokenParams>& fields();
};

}  // namespace dv::sys
