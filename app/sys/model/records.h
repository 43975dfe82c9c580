/*
 * Holds the in-memory form of the system records and declares how they become JSON. User, Role,
 * Resource and ResourceApi build on Model and share its identity and audit fields, while the two
 * link records and the session stand alone with an id of their own. Members start at zero or
 * empty, which the JSON writers largely treat as "not set".
 */
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace dv::sys {

// Base record of the four soft-deleted system tables.
struct Model {
    // 0 means no ID yet and is left out of the JSON.
    int64_t id = 0;
    int64_t createdId = 0;
    std::string createdBy;
    int64_t createdAt = 0;
    std::string updatedBy;
    int64_t updatedAt = 0;
    int64_t deletedAt = 0;  // never serialised
};

// Inherits the base fields, so putModel in records.cpp can take it as a Model without a copy.
struct User : Model {
    std::string username;
    std::string password;  // stored password hash; never serialised
    std::string realName;
    std::string nickName;
    std::string avatar;
    int64_t sex = 0;
    std::string phone;
    int64_t phoneVerified = 0;
    std::string email;
    int64_t emailVerified = 0;
    int64_t status = 0;
    std::string jobNum;
    int64_t loginTime = 0;
    int64_t pwdTime = 0;
};

struct Role : Model {
    std::string name;
    std::string alias;
    std::string remark;
    int64_t status = 0;
    int64_t sort = 0;
};

// Links one user to one role by ID. It has no Model base, so it carries no creation, update or
// deletion data.
struct UserRole {
    int64_t id = 0;
    int64_t userId = 0;
    int64_t roleId = 0;
};

struct Resource : Model {
    // ID of another record, left out of the JSON when 0.
    int64_t pid = 0;
    std::string title;
    std::string alias;
    int64_t type = 0;
    std::string code;
    std::string redirect;
    std::string path;
    std::string icon;
    int64_t status = 0;
    int64_t sort = 0;
    std::string component;
    std::string color;
    bool hidden = false;
    std::string parentRoute;
    bool keepAlive = false;
    std::string query;
};

// Counterpart of UserRole for roles and resources, likewise without audit fields.
struct RoleResource {
    int64_t id = 0;
    int64_t roleId = 0;
    int64_t resourceId = 0;
};

struct ResourceApi : Model {
    // Ties the url and method pair to one Resource by its ID.
    int64_t resourceId = 0;
    std::string url;
    std::string method;
};

// Has its own id and createdAt instead of the Model base, so there is no deletedAt to mark it as
// deleted.
struct UserSession {
    int64_t id = 0;
    int64_t createdAt = 0;
    int64_t userId = 0;
    std::string username;
    std::string sid;
    std::string browser;
    std::string ip;
    int64_t st = 0;
};

// Answers.
void to_json(nlohmann::json& j, const User& v);
// nlohmann::json(value) and lists of these records pick the overloads up automatically; a new
// record type needs its own.
void to_json(nlohmann::json& j, const Role& v);
void to_json(nlohmann::json& j, const UserRole& v);
void to_json(nlohmann::json& j, const Resource& v);
void to_json(nlohmann::json& j, const RoleResource& v);
void to_json(nlohmann::json& j, const ResourceApi& v);
void to_json(nlohmann::json& j, const UserSession& v);

// An ID in its JSON form: the quoted decimal text.
nlohmann::json idJson(int64_t id);

}  // namespace dv::sys
