/*
 * Describes how each record of the system administration maps to its table, and reads the editable
 * records from JSON. Every table() ties members to column names with width, type, null rule and
 * default, and keeps the result in a function-local static, so it is built at the first call and
 * shared afterwards. The from_json overloads let db::fromJson fill a record and then check its
 * small codes. The same columns are declared a second time in systemTables(), so a changed width,
 * default or column has to be entered in both places to keep them equal.
 */
#include "app/sys/model/sys_models.h"

#include <initializer_list>

#include "core/db/migrate.h"
#include "core/error.h"

namespace dv::sys {

using db::Emit;
using db::Type;

// Password is marked Emit::Never, which keeps the hash out of the answers that embed a User, such
// as LoginResp and UserResp. The column defaults of 1 differ from the 0 that a new User holds in
// memory, so a zero member does not mean that the stored value is zero.
const db::Table<User>& User::table() {
    static const auto t =
        db::Table<User>("dv_user")
            .model()
            .col(&User::Username, "username", {.size = 30, .notNull = true, .uniqueLive = true, .emit = Emit::Always})
            // Wide enough for the argon2id encoding (about 100 characters) as
            // well as the older 32-character digest.
            .col(&User::Password, "password", {.size = 255, .notNull = true, .emit = Emit::Never})
            .col(&User::RealName, "real_name", {.size = 100})
            .col(&User::NickName, "nick_name", {.size = 100})
            .col(&User::Avatar, "avatar", {.size = 200})
            .col(&User::Sex, "sex", {.type = Type::SmallInt, .notNull = true, .def = "1"})
            .col(&User::Phone, "phone", {.size = 11})
            .col(&User::PhoneVerified, "phone_verified", {.type = Type::SmallInt, .notNull = true, .def = "1"})
            .col(&User::Email, "email", {.size = 100})
            .col(&User::EmailVerified, "email_verified", {.type = Type::SmallInt, .notNull = true, .def = "1"})
            .col(&User::Status, "status", {.type = Type::SmallInt, .notNull = true, .def = "1"})
            .col(&User::JobNum, "job_num", {.size = 100})
            .col(&User::LoginTime, "login_time", {.type = Type::BigInt})
            .col(&User::PwdTime, "pwd_time", {.type = Type::BigInt});
    return t;
}

// Name carries uniqueLive, as Username does in dv_user; the other role columns may repeat. Status
// is 1 by column default but 0 in a new Role.
const db::Table<Role>& Role::table() {
    static const auto t = db::Table<Role>("dv_role")
                              .model()
                              .col(&Role::Name, "name", {.size = 50, .notNull = true, .uniqueLive = true})
                              .col(&Role::Alias, "alias", {.size = 50})
                              .col(&Role::Remark, "remark", {.size = 255})
                              .col(&Role::Status, "status", {.type = Type::SmallInt, .notNull = true, .def = "1"})
                              .col(&Role::Sort, "sort", {.type = Type::Int, .notNull = true, .def = "0"});
    return t;
}

// Links one user to one role. There is no model() call, so the id column is declared by hand and
// the row has no deletion mark: removing a link removes the row.
const db::Table<UserRole>& UserRole::table() {
    static const auto t =
        db::Table<UserRole>("dv_user_role")
            .col(&UserRole::ID, "id", {.type = Type::Id, .primaryKey = true, .json = "id"})
            .col(&UserRole::UserId, "user_id", {.type = Type::Id, .notNull = true, .emit = Emit::Always})
            .col(&UserRole::RoleId, "role_id", {.type = Type::Id, .notNull = true, .emit = Emit::Always});
    return t;
}

// Pid defaults to 1, the value that ResourceService takes as the root when it builds its trees, so
// a row that gets the default parent shows up as a top-level entry.
const db::Table<Resource>& Resource::table() {
    static const auto t =
        db::Table<Resource>("dv_resource")
            .model()
            .col(&Resource::Pid, "pid", {.type = Type::Id, .notNull = true, .def = "1"})
            .col(&Resource::Title, "title", {.size = 50, .notNull = true})
            .col(&Resource::Alias, "alias", {.size = 50})
            .col(&Resource::Type, "type", {.type = Type::SmallInt, .notNull = true, .def = "1"})
            .col(&Resource::Code, "code", {.size = 100})
            .col(&Resource::Redirect, "redirect", {.size = 100})
            .col(&Resource::Path, "path", {.size = 100})
            .col(&Resource::Icon, "icon", {.size = 100})
            .col(&Resource::Status, "status", {.type = Type::SmallInt, .notNull = true, .def = "1"})
            .col(&Resource::Sort, "sort", {.type = Type::Int, .notNull = true, .def = "0"})
            .col(&Resource::Component, "component", {.size = 255})
            .col(&Resource::Color, "color", {.size = 255})
            .col(&Resource::Hidden, "hidden", {.notNull = true, .def = "false", .emit = Emit::Always})
            .col(&Resource::ParentRoute, "parent_route", {.size = 255})
            .col(&Resource::KeepAlive, "keep_alive", {.notNull = true, .def = "false", .emit = Emit::Always})
            .col(&Resource::Query, "query", {.size = 255});
    return t;
}

// Grants one menu entry to one role. ResourceService joins this table with dv_user_role to find a
// user's entries, and refuses to delete an entry that still has a row here.
const db::Table<RoleResource>& RoleResource::table() {
    static const auto t =
        db::Table<RoleResource>("dv_role_resource")
            .col(&RoleResource::ID, "id", {.type = Type::Id, .primaryKey = true, .json = "id"})
            .col(&RoleResource::RoleId, "role_id", {.type = Type::Id, .notNull = true, .emit = Emit::Always})
            .col(&RoleResource::ResourceId, "resource_id", {.type = Type::Id, .notNull = true, .emit = Emit::Always});
    return t;
}

// ResourceId sets its JSON key to resource_id explicitly; changing that text changes the interface
// to the clients, not the database column.
const db::Table<ResourceApi>& ResourceApi::table() {
    static const auto t =
        db::Table<ResourceApi>("dv_resource_api")
            .model()
            .col(&ResourceApi::ResourceId, "resource_id", {.type = Type::Id, .notNull = true, .json = "resource_id"})
            .col(&ResourceApi::Url, "url", {.size = 255, .notNull = true})
            .col(&ResourceApi::Method, "method", {.size = 30, .notNull = true});
    return t;
}

// Username, browser and IP carry clip next to their widths, while sid does not. Besides the key,
// St is the one column not declared notNull.
const db::Table<UserSession>& UserSession::table() {
    static const auto t =
        db::Table<UserSession>("dv_user_session")
            .col(&UserSession::ID, "id", {.type = Type::Id, .primaryKey = true, .json = "id"})
            .col(&UserSession::CreatedAt, "created_at", {.type = Type::BigInt, .notNull = true})
            .col(&UserSession::UserId, "user_id", {.type = Type::Id, .notNull = true, .emit = Emit::Always})
            .col(&UserSession::Username, "username", {.size = 50, .clip = true, .notNull = true, .emit = Emit::Always})
            .col(&UserSession::Sid, "sid", {.size = 100, .notNull = true, .emit = Emit::Always})
            .col(&UserSession::Browser, "browser", {.size = 255, .clip = true, .notNull = true, .emit = Emit::Always})
            .col(&UserSession::Ip, "ip", {.size = 50, .clip = true, .notNull = true, .emit = Emit::Always})
            .col(&UserSession::St, "st", {.type = Type::BigInt});
    return t;
}

namespace {
// The members are signed 64-bit numbers and can hold a -1 taken from JSON, so the sign is checked
// here. Zero passes, as it is what a fresh record holds for a field nobody set.
void refuseNegative(std::initializer_list<int64_t> values) {
    for (int64_t v : values)
        if (v < 0) throw Error("expected an unsigned number");
}
}  // namespace

// The check runs after the record is filled, so when it throws, u has already been changed and
// must not be used. A Sex of -1 throws, while 0 and 1 pass.
void from_json(const nlohmann::json& j, User& u) {
    db::fromJson(j, u);
    refuseNegative({u.Sex, u.PhoneVerified, u.EmailVerified, u.Status});
}

// Sort is not part of the check here; Status is the one code a role has.
void from_json(const nlohmann::json& j, Role& r) {
    db::fromJson(j, r);
    refuseNegative({r.Status});
}

// Sort is not checked here either. The menu queries order by sort DESC, so an entry with -5 simply
// comes after one with 0.
void from_json(const nlohmann::json& j, Resource& r) {
    db::fromJson(j, r);
    refuseNegative({r.Type, r.Status});
}

// Text keeps all 64 bits for JavaScript clients, whose numbers are exact just up to 2^53:
// 9007199254740993 sent as a number would arrive there as 9007199254740992.
nlohmann::json idJson(int64_t id) { return std::to_string(id); }

// A new record type of this module needs a line here besides its table() description.
void registerSysTables() {
    // Declaration order; the registry puts them in the fixed migration order.
    db::registerTable<Resource>();
    db::registerTable<ResourceApi>();
    db::registerTable<Role>();
    db::registerTable<RoleResource>();
    db::registerTable<User>();
    db::registerTable<UserRole>();
    db::registerTable<UserSession>();
}

}  // namespace dv::sys
