#pragma once
#include <string>
#include <vector>

namespace dv::sys {

// Column declarations of the system tables, in migration order.
struct ColumnDecl {
    enum class Kind { BigInt, Varchar, SmallInt, Int, Bool };
    std::string name;
    Kind kind;
    int size = 0;  // varchar width
    bool notNull = false;
    std::string defaultValue;  // SQL literal, or empty
    bool primaryKey = false;
};

struct TableDecl {
    std::string name;
    std::vector<ColumnDecl> columns;
};

// dv_resource, dv_resource_api, dv_role, dv_role_resource, dv_user,
// dv_user_role, dv_user_session.
const std::vector<TableDecl>& systemTables();

}  // namespace dv::sys
