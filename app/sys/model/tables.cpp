/*
 * Declares the columns of the seven system tables as plain data, without the record types. Small
 * helpers each build one ColumnDecl, withModel() puts the shared bookkeeping columns in front of a
 * table's own, and systemTables() collects the result once for the whole process. Names, widths,
 * defaults and column order match the table() descriptions in sys_models.cpp, and nothing here
 * enforces that, so edit both together.
 */
#include "app/sys/model/tables.h"

namespace dv::sys {

namespace {

using K = ColumnDecl::Kind;

// The helpers fill ColumnDecl by position (name, kind, size, notNull, defaultValue, primaryKey),
// so reordering its members means reordering every helper. This is the one that sets primaryKey.
ColumnDecl pk() { return {"id", K::BigInt, 0, true, "", true}; }
// Nullable and without a default unless told otherwise. Always pass notNull before def:
// bigint("pid", "1") would compile, with the pointer converted to true and the default lost.
ColumnDecl bigint(const char* n, bool notNull = false, const char* def = "") { return {n, K::BigInt, 0, notNull, def}; }
ColumnDecl varchar(const char* n, int size, bool notNull = false) { return {n, K::Varchar, size, notNull, ""}; }
// Like integer() and boolean(), this makes the column NOT NULL and gives it a default, so an
// insert may leave it out.
ColumnDecl smallint(const char* n, const char* def) { return {n, K::SmallInt, 0, true, def}; }
ColumnDecl integer(const char* n, const char* def) { return {n, K::Int, 0, true, def}; }
ColumnDecl boolean(const char* n) { return {n, K::Bool, 0, true, "false"}; }

// Puts seven shared columns before the given ones: dv_resource_api passes three and ends up with
// ten. The link and session tables skip this helper and start from pk(), so they have no
// deleted_at and their rows cannot be soft-deleted.
std::vector<ColumnDecl> withModel(std::vector<ColumnDecl> cols) {
    std::vector<ColumnDecl> out{pk(),
                                bigint("created_id", true),
                                varchar("created_by", 50, true),
                                bigint("created_at", true),
                                varchar("updated_by", 50),
                                bigint("updated_at"),
                                bigint("deleted_at", true, "0")};
    out.insert(out.end(), cols.begin(), cols.end());
    return out;
}

}  // namespace

// Built at the first call; later calls return the same vector, so the reference stays valid until
// the process ends. The position in the list is the migration order, so put a new table where it
// should be migrated.
const std::vector<TableDecl>& systemTables() {
    static const std::vector<TableDecl> tables = {
        {"dv_resource", withModel({
                            bigint("pid", true, "1"),
                            varchar("title", 50, true),
                            varchar("alias", 50),
                            smallint("type", "1"),
                            varchar("code", 100),
                            varchar("redirect", 100),
                            varchar("path", 100),
                            varchar("icon", 100),
                            smallint("status", "1"),
                            integer("sort", "0"),
                            varchar("component", 255),
                            varchar("color", 255),
                            boolean("hidden"),
                            varchar("parent_route", 255),
                            boolean("keep_alive"),
                            varchar("query", 255),
                        })},
        {"dv_resource_api", withModel({
                                bigint("resource_id", true),
                                varchar("url", 255, true),
                                varchar("method", 30, true),
                            })},
        {"dv_role", withModel({
                        varchar("name", 50, true),
                        varchar("alias", 50),
                        varchar("remark", 255),
                        smallint("status", "1"),
                        integer("sort", "0"),
                    })},
        {"dv_role_resource", {pk(), bigint("role_id", true), bigint("resource_id", true)}},
        {"dv_user", withModel({
                        varchar("username", 30, true),
                        // Wide enough for the argon2id encoding (about 100
                        // characters) as well as the older 32-character digest.
                        varchar("password", 255, true),
                        varchar("real_name", 100),
                        varchar("nick_name", 100),
                        varchar("avatar", 200),
                        smallint("sex", "1"),
                        varchar("phone", 11),
                        smallint("phone_verified", "1"),
                        varchar("email", 100),
                        smallint("email_verified", "1"),
                        smallint("status", "1"),
                        varchar("job_num", 100),
                        bigint("login_time"),
                        bigint("pwd_time"),
                    })},
        {"dv_user_role", {pk(), bigint("user_id", true), bigint("role_id", true)}},
        {"dv_user_session", {pk(), bigint("created_at", true), bigint("user_id", true), varchar("username", 50, true),
                             varchar("sid", 100, true), varchar("browser", 255, true), varchar("ip", 50, true),
                             bigint("st")}},
    };
    return tables;
}

}  // namespace dv::sys
