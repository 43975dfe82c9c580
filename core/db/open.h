#pragma once
// Connection strings of the three drivers (internal to core/db; tested).
#include <string>
#include <utility>
#include <vector>

#include "core/db/database.h"

namespace dv::db {

struct SqliteTarget {
    std::string path;
    bool memory = false;
    bool sharedCache = false;
    bool readOnly = false;
    int busyTimeoutMs = 5000;  // "_busy_timeout" / "_timeout"
    std::string journalMode;   // "_journal_mode"; WAL when empty
    std::string synchronous;   // "_synchronous"
};
SqliteTarget parseSqliteDSN(const std::string& dsn);

// libpq key='value' pairs; unknown option keys become "-c key=value" options.
std::string postgresConnInfo(const config::Database& section);

struct MysqlTarget {
    std::string connect;  // SOCI MySQL connection string
    std::string charset;
    std::string collation;
    std::vector<std::pair<std::string, std::string>> sessionVars;
};
MysqlTarget mysqlTarget(const config::Database& section);

}  // namespace dv::db
