#pragma once
// Answer records of the system administration. Their JSON objects are
// written with sorted keys, as every answer of this subsystem.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/sys/model/sys_models.h"

namespace dv::sys {

struct CaptchaResp {
    std::string token;
    std::string base64Image;
};
void to_json(nlohmann::json& j, const CaptchaResp& r);

struct PublicKeyResp {
    std::string uuid;
    std::string publicKey;
};
void to_json(nlohmann::json& j, const PublicKeyResp& r);

// A sign-in's tokens; "expiresAt" (Unix ms) only when set.
struct LoginResp {
    User user;
    std::string token;
    std::string refreshToken;
    std::string loginType;
    int64_t expiresAt = 0;
};
void to_json(nlohmann::json& j, const LoginResp& r);

// The user's fields with "roleIds" as ID texts.
struct UserResp {
    User user;
    std::vector<int64_t> roleIds;
};
void to_json(nlohmann::json& j, const UserResp& r);

// The role's fields with "resourceIds" as ID texts.
struct RoleResp {
    Role role;
    std::vector<int64_t> resourceIds;
};
void to_json(nlohmann::json& j, const RoleResp& r);

// A menu entry's fields with its "children" (left out when none).
struct ResourceTreeResp {
    Resource resource;
    std::vector<ResourceTreeResp> children;
};
void to_json(nlohmann::json& j, const ResourceTreeResp& r);

// The entries below the root; null when there are none.
struct ResourceTree {
    std::vector<ResourceTreeResp> nodes;
};
void to_json(nlohmann::json& j, const ResourceTree& t);

// One route of the web client's navigation.
struct MenuResp {
    std::string name;
    std::string path;
    std::string component;
    std::string redirect;  // left out when empty
    std::string title;
    std::string icon;
    int64_t type = 0;
    bool hidden = false;
    std::string parentRoute;
    int64_t order = 0;
    std::vector<MenuResp> children;  // left out when none
};
void to_json(nlohmann::json& j, const MenuResp& m);

// The caller's navigation: {"menus": null, "permissions": null} when no
// entry is granted; else the routes (null when none sits below the root)
// and an empty permission list.
struct MenuListResp {
    bool granted = false;
    std::vector<MenuResp> menus;
};
void to_json(nlohmann::json& j, const MenuListResp& r);

}  // namespace dv::sys
