#pragma once
// Schema migration and the start-up registry of tables and seed hooks.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/db/database.h"

namespace dv::db {

// The migrated shape of one table, taken from its declaration.
struct ColumnSchema {
    std::string name;
    Type type;
    int size, precision, scale;
    bool notNull, primaryKey;
    std::optional<std::string> def;
};
struct TableSchema {
    std::string name;
    std::vector<ColumnSchema> columns;
    std::vector<IndexDef> indexes;
};

template <Declared T>
TableSchema schemaOf() {
    const auto& t = T::table();
    TableSchema s{t.name(), {}, t.indexes()};
    for (const auto& c : t.columns()) {
        if (c.isVirtual()) continue;
        s.columns.push_back({c.name, c.type, c.opt.size, c.opt.precision, c.opt.scale, c.opt.notNull,
                             c.opt.primaryKey, c.opt.def ? std::optional<std::string>(c.opt.def) : std::nullopt});
    }
    return s;
}

// Creates the table, its missing columns and indexes; widens a string column
// whose declared size grew (PostgreSQL, MySQL). Never drops anything and
// never creates foreign keys.
void migrateTable(Executor& db, const TableSchema& schema);
template <Declared T>
void migrate(Executor& db) {
    migrateTable(db, schemaOf<T>());
}

// The tables in their fixed migration order; a table registered under a name
// outside that list migrates after them, in registration order. Registering
// the same name twice keeps the first.
void registerTable(TableSchema schema);
template <Declared T>
void registerTable() {
    if (T::table().isView()) throw Error("a view record is not a table: " + T::table().name());
    registerTable(schemaOf<T>());
}
std::vector<std::string> registeredTables();

// The administrator the setup wizard passes to the seed.
struct AdminAccount {
    std::string username;
    std::string password;
};
// Seed hooks run in registration order, all in one transaction, after the
// migration at every start (admin is null then) and in the setup wizard.
using SeedHook = std::function<void(Tx& tx, const AdminAccount* admin)>;
void registerSeed(std::string name, SeedHook hook);

// Logs "Initiating migration..." and "Migration Completed..." on standard
// error and migrates every registered table in order; throws on failure.
void autoMigrate(Database& db);
// autoMigrate, then every seed hook inside one transaction, all under the
// database's own lock, so that instances starting together take turns.
void initData(Database& db, const AdminAccount* admin = nullptr);

}  // namespace dv::db
