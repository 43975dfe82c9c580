/*
 * Translates the declared system tables into the data layer's schema form and registers them
 * together with the seed that fills them. The seed callback wraps the migration's transaction in a
 * store connection, so the seeding runs inside that transaction.
 */
#include "app/sys/service/schema.h"

#include <mutex>

#include "app/sys/model/tables.h"
#include "app/sys/service/seed.h"
#include "app/sys/service/store.h"
#include "core/db/db.h"

namespace dv::sys {

namespace {
db::Type typeOf(ColumnDecl::Kind k) {
    using K = ColumnDecl::Kind;
    switch (k) {
        case K::BigInt: return db::Type::BigInt;
        case K::Varchar: return db::Type::String;
        case K::SmallInt: return db::Type::SmallInt;
        case K::Int: return db::Type::Int;
        case K::Bool: return db::Type::Bool;
    }
    return db::Type::String;
}
}  // namespace

db::TableSchema schemaOf(const TableDecl& t) {
    db::TableSchema s{t.name, {}, {}};
    for (const auto& c : t.columns) {
        // An empty default in the declaration means the column has no default at all; an empty
        // string therefore cannot be declared as one.
        s.columns.push_back({c.name, typeOf(c.kind), c.size, 0, 0, c.notNull, c.primaryKey,
                             c.defaultValue.empty() ? std::nullopt : std::optional<std::string>(c.defaultValue)});
    }
    return s;
}

void registerSystemSchema() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const auto& t : systemTables()) db::registerTable(schemaOf(t));
        db::registerSeed("system administration", [](db::Tx& tx, const db::AdminAccount* admin) {
            auto conn = store::over(tx);
            std::optional<SetupAdmin> setup;
            // Without an account from the caller, setup stays empty and seedSystem gets no
            // administrator data.
            if (admin != nullptr) setup = SetupAdmin{admin->username, admin->password};
            seedSystem(*conn, setup);
        });
    });
}

}  // namespace dv::sys
