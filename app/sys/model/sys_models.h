#pragma once
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/db/record.h"

// The seven tables of the system administration. Users, roles, menu entries
// and resource APIs embed MODEL (soft delete); the two link tables and the
// login sessions are deleted for real. None has an index besides its key.
namespace dv::sys {

struct User : db::MODEL {
    std::string Username;
    std::string Password;  // stored password hash; never serialised
    std::string RealName;
    std::string NickName;
    std::string Avatar;
    int64_t Sex = 0;
    std::string Phone;
    int64_t PhoneVerified = 0;
    std::string Email;
    int64_t EmailVerified = 0;
    int64_t Status = 0;
    std::string JobNum;
    int64_t LoginTime = 0;
    int64_t PwdTime = 0;
    static const db::Table<User>& table();
};

struct Role : db::MODEL {
    std::string Name;
    std::string Alias;
    std::string Remark;
    int64_t Status = 0;
    int64_t Sort = 0;
    static const db::Table<Role>& table();
};

struct UserRole : db::Record {
    int64_t ID = 0;
    int64_t UserId = 0;
    int64_t RoleId = 0;
    static const db::Table<UserRole>& table();
};

struct Resource : db::MODEL {
    int64_t Pid = 0;
    std::string Title;
    std::string Alias;
    int64_t Type = 0;
    std::string Code;
    std::string Redirect;
    std::string Path;
    std::string Icon;
    int64_t Status = 0;
    int64_t Sort = 0;
    std::string Component;
    std::string Color;
    bool Hidden = false;
    std::string ParentRoute;
    bool KeepAlive = false;
    std::string Query;
    static const db::Table<Resource>& table();
};

struct RoleResource : db::Record {
    int64_t ID = 0;
    int64_t RoleId = 0;
    int64_t ResourceId = 0;
    static const db::Table<RoleResource>& table();
};

struct ResourceApi : db::MODEL {
    int64_t ResourceId = 0;
    std::string Url;
    std::string Method;
    static const db::Table<ResourceApi>& table();
};

struct UserSession : db::Record {
    int64_t ID = 0;
    int64_t CreatedAt = 0;
    int64_t UserId = 0;
    std::string Username;
    std::string Sid;
    std::string Browser;
    std::string Ip;
    int64_t St = 0;
    static const db::Table<UserSession>& table();
};

// Reading a user, role or menu entry from JSON (the update bodies are these
// records) refuses a negative flag, code or status; otherwise as every
// record is read (core/db/record.h).
void from_json(const nlohmann::json& j, User& u);
void from_json(const nlohmann::json& j, Role& r);
void from_json(const nlohmann::json& j, Resource& r);

// An ID in its JSON form: the quoted decimal text.
nlohmann::json idJson(int64_t id);

// Registers the seven tables for migration; once per process, before the
// database is opened.
void registerSysTables();

}  // namespace dv::sys
