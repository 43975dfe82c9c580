// Schema migration from the table declarations, the table registry and the
// seed hooks.
#include "core/db/migrate.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <set>

#include "core/db/conn.h"
#include "core/log.h"
#include "toolkit/strings.h"

namespace dv::db {

namespace {

// Builds and applies the DDL that brings a database up to the registered table declarations, then
// runs the seed hooks. Tables and hooks are collected in one mutex-guarded registry, so they must
// be registered before initData, which takes the database lock, migrates the tables in a fixed
// order and seeds in one transaction. For each table the catalog is read first and only what is
// absent or too short is created, added or widened; columns are not dropped. Indexes come last,
// since a unique index over live rows may first need duplicates renamed and, on MySQL, a generated
// column.
std::string typeSql(Dialect d, const ColumnSchema& c) {
    switch (c.type) {
        case Type::Id:
        case Type::BigInt: return "bigint";
        case Type::Int: return d == Dialect::MySQL ? "int" : "integer";
        case Type::SmallInt: return "smallint";
        // SQLite has no boolean storage type; numeric affinity stores the 1 and 0 that literal()
        // writes for it.
        case Type::Bool: return d == Dialect::SQLite ? "numeric" : "boolean";
        case Type::String:
            // A size of 0 means no declared limit. SQLite does not enforce varchar lengths, so it
            // gets plain text whatever the size.
            if (c.size > 0 && d != Dialect::SQLite) return "varchar(" + std::to_string(c.size) + ")";
            return d == Dialect::MySQL ? "longtext" : "text";
        case Type::Decimal:
            // Scale counts only when a precision is declared: precision 10 with scale 2 gives
            // decimal(10,2), while an unset precision gives decimal(20,8) even if a scale was set.
            return "decimal(" + std::to_string(c.precision > 0 ? c.precision : 20) + "," +
                   std::to_string(c.precision > 0 ? c.scale : 8) + ")";
        case Type::Double: return d == Dialect::Postgres ? "double precision" : d == Dialect::MySQL ? "double" : "real";
        case Type::Auto: break;
    }
    return "text";
}

// DDL takes no bound parameters, so a default has to be written into the statement as text. Quotes
// are doubled, making it's into 'it''s', and MySQL also needs backslashes doubled because it reads
// them as escapes in its default mode.
std::string literal(Dialect d, const ColumnSchema& c, const std::string& v) {
    if (c.type == Type::String) {
        std::string out = "'";
        for (char ch : v) {
            if (ch == '\'') out.push_back('\'');
            if (ch == '\\' && d == Dialect::MySQL) out.push_back('\\');
            out.push_back(ch);
        }
        return out + "'";
    }
    // Only these three spellings mean true; any other text, "True" included, becomes false.
    if (c.type == Type::Bool) {
        bool t = v == "true" || v == "1" || v == "TRUE";
        if (d == Dialect::Postgres) return t ? "true" : "false";
        return t ? "1" : "0";
    }
    // Defaults of the remaining types go into the SQL unquoted, so only number characters are let
    // through: "60000" passes, while "CURRENT_TIMESTAMP" or an empty text throws and stops the
    // migration.
    bool numeric = !v.empty() && std::all_of(v.begin(), v.end(), [](char ch) {
        return std::isdigit(static_cast<unsigned char>(ch)) || ch == '-' || ch == '+' || ch == '.' || ch == 'e' || ch == 'E';
    });
    if (!numeric) throw Error("invalid default \"" + v + "\" of column " + c.name);
    return v;
}

// The result is passed through literal(), so these are declaration spellings, not SQL: an empty
// text ends up as '' and "false" as false or 0 according to the dialect.
std::string zeroDefault(const ColumnSchema& c) {
    if (c.type == Type::String) return "";
    if (c.type == Type::Bool) return "false";
    return "0";
}

// With adding set, a NOT NULL column that declares no default still gets one; in CREATE TABLE it
// gets none, so an insert there must supply the value. A NOT NULL smallint with default "1" ends
// in "smallint NOT NULL DEFAULT 1" either way.
std::string columnSql(Dialect d, const ColumnSchema& c, bool adding) {
    std::string out = quoteIdent(d, c.name) + " " + typeSql(d, c);
    bool notNull = c.notNull || c.primaryKey;
    if (notNull) out += " NOT NULL";
    if (c.def) {
        out += " DEFAULT " + literal(d, c, *c.def);
    } else if (adding && notNull) {
        // Rows that exist already need a value for the new column.
        out += " DEFAULT " + literal(d, c, zeroDefault(c));
    }
    return out;
}

// Runs a catalog query and collects one text column of its result, the one at index pick out of
// ncols. An empty arg binds nothing, so the SQL must then hold no placeholder; a NULL is returned
// as an empty text.
std::vector<std::string> strings(Executor& db, const std::string& sql, const std::string& arg, size_t ncols = 1,
                                 size_t pick = 0) {
    Stmt st;
    if (arg.empty())
        st.append(sql);
    else
        st.append(sql, {Arg(arg)});
    std::vector<std::string> out;
    db.fetch(st, ncols, [&](const Row& r) { out.emplace_back(r.at(pick).value_or("")); });
    return out;
}

// On Postgres and MySQL the look is confined to the current schema or database, so a table of the
// same name elsewhere on the server does not count.
bool tableExists(Executor& db, const std::string& table) {
    switch (db.dialect()) {
        case Dialect::SQLite:
            return !strings(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?", table).empty();
        case Dialect::Postgres:
            return !strings(db,
                            "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema() "
                            "AND table_name = ?",
                            table)
                        .empty();
        case Dialect::MySQL:
            return !strings(db,
                            "SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE() AND "
                            "table_name = ?",
                            table)
                        .empty();
    }
    return false;
}

struct Existing {
    // Spelled as the database reports it, so callers compare without regard to case.
    std::string name;
    int64_t size = 0;  // declared character length, 0 when none
};

std::vector<Existing> existingColumns(Executor& db, const std::string& table) {
    std::vector<Existing> out;
    if (db.dialect() == Dialect::SQLite) {
        for (auto& n : strings(db, "PRAGMA table_info(" + quoteIdent(Dialect::SQLite, table) + ")", "", 6, 1))
            out.push_back({n, 0});
        return out;
    }
    Stmt st;
    st.append(std::string("SELECT column_name, character_maximum_length FROM information_schema.columns WHERE ") +
                  (db.dialect() == Dialect::Postgres ? "table_schema = current_schema()" : "table_schema = DATABASE()") +
                  " AND table_name = ?",
              {Arg(table)});
    db.fetch(st, 2, [&](const Row& r) {
        Existing e{std::string(r.at(0).value_or("")), 0};
        // The length is NULL for types that are not text, and also for Postgres text. Such a
        // column keeps size 0, which migrateTable reads as nothing to widen; a number that cannot
        // be parsed ends the same way.
        if (auto s = r.at(1)) {
            try {
                e.size = std::stoll(std::string(*s));
            } catch (...) {
            }
        }
        out.push_back(e);
    });
    return out;
}

// Names are returned in lower case, and migrateTable lowers the declared name before it looks it
// up. Outside SQLite the CREATE INDEX has no IF NOT EXISTS, so this set is what keeps a later run
// from creating an index twice.
std::set<std::string> existingIndexes(Executor& db, const std::string& table) {
    std::vector<std::string> names;
    switch (db.dialect()) {
        case Dialect::SQLite:
            names = strings(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = ?", table);
            break;
        case Dialect::Postgres:
            names = strings(db, "SELECT indexname FROM pg_indexes WHERE schemaname = current_schema() AND tablename = ?",
                            table);
            break;
        case Dialect::MySQL:
            names = strings(db,
                            "SELECT DISTINCT index_name FROM information_schema.statistics WHERE table_schema = "
                            "DATABASE() AND table_name = ?",
                            table);
            break;
    }
    std::set<std::string> out;
    for (auto& n : names) {
        std::string l = n;
        for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.insert(l);
    }
    return out;
}

// Nothing is bound here, so callers must have put names through quoteIdent and defaults through
// literal() already.
void execDdl(Executor& db, const std::string& sql) {
    Stmt st;
    st.append(sql);
    db.run(st);
}

// ---- unique among the live rows ---------------------------------------------

const ColumnSchema& liveColumn(const TableSchema& s, const IndexDef& i) {
    auto has = [&](const std::string& name) {
        return std::find_if(s.columns.begin(), s.columns.end(), [&](const ColumnSchema& c) { return c.name == name; });
    };
    // The live condition reads deleted_at, duplicates are ordered and updated by id, and both the
    // generated column and the renaming handle a single column. A declaration without these is
    // refused with an error before its index is attempted.
    if (i.columns.size() != 1 || has(i.columns[0]) == s.columns.end() || has("deleted_at") == s.columns.end() ||
        has("id") == s.columns.end())
        throw Error("index " + i.name + " needs one column of a table with id and deleted_at");
    // The reference points into the caller's schema and is valid only as long as that is.
    return *has(i.columns[0]);
}

// MySQL and MariaDB have no partial index: a generated column holds the
// value compared while the row is live and NULL once it is deleted, and the
// unique index is on that column (NULLs never collide).
std::string generatedColumn(const IndexDef& i) { return "live_" + i.columns[0]; }

// The generated column takes the type of its source, so it can hold every value of it. For code
// varchar(50) with ignoreCase the result is live_code varchar(50), computed as LOWER(code) while
// deleted_at is 0; the CASE has no ELSE, which is what yields NULL for deleted rows.
std::string generatedColumnSql(Dialect d, const ColumnSchema& c, const IndexDef& i) {
    const std::string value = i.ignoreCase ? "LOWER(" + quoteIdent(d, c.name) + ")" : quoteIdent(d, c.name);
    return quoteIdent(d, generatedColumn(i)) + " " + typeSql(d, c) + " GENERATED ALWAYS AS (CASE WHEN " +
           quoteIdent(d, "deleted_at") + " = 0 THEN " + value + " END) VIRTUAL";
}

// Before the index exists, live rows may share a value (written before
// the index was declared). The row with the lowest id (the one that
// sign-in and every "first" lookup already found) keeps it; each later one
// gets a visible suffix, "#2", "#3" and so on, shortened to fit the column
// and never a value another live row has. Nothing else changes and no row
// goes; each rename is logged.
void renameLiveDuplicates(Executor& db, const TableSchema& s, const IndexDef& i, const ColumnSchema& c) {
    const Dialect d = db.dialect();
    const std::string table = quoteIdent(d, s.name), column = quoteIdent(d, c.name);
    // This must stay the same expression that the index compares, or duplicates the index rejects
    // would not be found here.
    const std::string key = i.ignoreCase ? "LOWER(" + column + ")" : column;
    const std::string live = quoteIdent(d, "deleted_at") + " = 0";
    // NULL values are left out because a unique index lets them repeat.
    const auto groups =
        db.raw<std::string>("SELECT " + key + " FROM " + table + " WHERE " + live + " AND " + column +
                            " IS NOT NULL GROUP BY " + key + " HAVING COUNT(*) > 1");
    for (const auto& [value] : groups) {
        // The group value was already lowered by the query above when case is ignored, so it is
        // bound as it is; the candidate checked further down is not, and needs LOWER(?).
        const auto rows = db.raw<int64_t, std::string>("SELECT " + quoteIdent(d, "id") + ", " + column + " FROM " +
                                                           table + " WHERE " + live + " AND " + key + " = ? ORDER BY " +
                                                           quoteIdent(d, "id"),
                                                       value);
        // A room of 0 means the column has no declared length and the name is not shortened.
        const size_t room = c.size > 0 ? static_cast<size_t>(c.size) : 0;
        int64_t n = 1;
        // Rows are sorted by id, so starting at 1 leaves the oldest untouched. The counter n is
        // shared by the group: if ids 4, 7 and 9 are all "bot" and another live row is "bot#2",
        // then 7 tries "#2", finds it taken and becomes "bot#3", and 9 becomes "bot#4".
        for (size_t r = 1; r < rows.size(); ++r) {
            const auto& [id, name] = rows[r];
            std::string next;
            for (;;) {
                const std::string suffix = "#" + std::to_string(++n);
                std::string_view base = name;
                // The base is cut anew for each suffix because the suffix grows: a column of 80
                // leaves 78 for the name with "#2" but 77 with "#10".
                if (room > 0) base = toolkit::utf8Prefix(name, room > suffix.size() ? room - suffix.size() : 0);
                next = std::string(base) + suffix;
                // Only live rows can block a name, as only they are in the index. Each rename is
                // written before the next row is handled, so this count also sees the names given
                // out earlier in the loop.
                const auto taken = db.raw<int64_t>("SELECT COUNT(*) FROM " + table + " WHERE " + live + " AND " + key +
                                                       " = " + (i.ignoreCase ? "LOWER(?)" : "?"),
                                                   next);
                if (std::get<0>(taken.at(0)) == 0) break;
            }
            db.exec("UPDATE " + table + " SET " + column + " = ? WHERE " + quoteIdent(d, "id") + " = ?", next, id);
            log::stdlog("Migration: " + s.name + " row " + std::to_string(id) + " shared its " + c.name + " \"" + name +
                        "\" with an older live row and is renamed \"" + next + "\"");
            log::warn("duplicate renamed before a unique index",
                      {{"table", s.name}, {"id", id}, {"column", c.name}, {"from", name}, {"to", next}});
        }
    }
}

// On MySQL the index covers the generated column, which must exist by now; migrateTable adds it
// before it reaches the indexes. The other dialects get a partial index whose WHERE keeps deleted
// rows out.
void createLiveUnique(Executor& db, const TableSchema& s, const IndexDef& i) {
    const Dialect d = db.dialect();
    const ColumnSchema& c = liveColumn(s, i);
    std::string sql = "CREATE UNIQUE INDEX " + std::string(d == Dialect::SQLite ? "IF NOT EXISTS " : "") +
                      quoteIdent(d, i.name) + " ON " + quoteIdent(d, s.name) + " (";
    if (d == Dialect::MySQL)
        sql += quoteIdent(d, generatedColumn(i)) + ")";
    else
        sql += (i.ignoreCase ? "LOWER(" + quoteIdent(d, c.name) + ")" : quoteIdent(d, c.name)) + ") WHERE " +
               quoteIdent(d, "deleted_at") + " = 0";
    // The renames and the index in one transaction (MySQL commits before its
    // DDL): a writer of a version without the index that adds a duplicate
    // in between makes the index fail, and the renames run again.
    for (int attempt = 1;; ++attempt) {
        try {
            // Both steps must go through ex, the executor handed to the function, to belong to the
            // transaction.
            db.atomically([&](Executor& ex) {
                renameLiveDuplicates(ex, s, i, c);
                execDdl(ex, sql);
            });
            return;
        } catch (const UniqueViolation&) {
            // Only a unique violation is tried again, and the third one in a row is passed on; any
            // other error leaves at once and stops the migration.
            if (attempt == 3) throw;
        }
    }
}

}  // namespace

// Works in the order table, generated columns, indexes, as each needs the one before. Every step
// compares with what the database reports, so a repeated run normally issues no DDL. Columns and
// indexes that the database has but the declaration lacks are left alone.
void migrateTable(Executor& db, const TableSchema& s) {
    Dialect d = db.dialect();
    auto q = [&](const std::string& n) { return quoteIdent(d, n); };
    std::vector<Existing> have;  // none for a table made here
    if (!tableExists(db, s.name)) {
        // SQLite takes no migration lock (Database::withLock): another
        // process may have made the table or index since the look above.
        const char* ifMissing = d == Dialect::SQLite ? "IF NOT EXISTS " : "";
        std::string sql = "CREATE TABLE " + std::string(ifMissing) + q(s.name) + " (";
        std::vector<std::string> pk;
        for (size_t i = 0; i < s.columns.size(); ++i) {
            if (i) sql += ", ";
            sql += columnSql(d, s.columns[i], false);
            if (s.columns[i].primaryKey) pk.push_back(s.columns[i].name);
        }
        // The key is a clause of its own so that several columns can form it. No auto-increment is
        // written, so for a bigint id the inserting code has to supply the value.
        if (!pk.empty()) {
            sql += ", PRIMARY KEY (";
            for (size_t i = 0; i < pk.size(); ++i) sql += (i ? ", " : "") + q(pk[i]);
            sql += ")";
        }
        sql += ")";
        // Stated outright so that four-byte characters such as emoji can be stored whatever the
        // server's default charset is.
        if (d == Dialect::MySQL) sql += " DEFAULT CHARSET=utf8mb4";
        execDdl(db, sql);
    } else {
        have = existingColumns(db, s.name);
        for (const auto& c : s.columns) {
            // Names are matched without regard to case: a column reported as "Name" would
            // otherwise look absent, and MySQL and SQLite would reject adding "name" as a
            // duplicate.
            auto it = std::find_if(have.begin(), have.end(), [&](const Existing& e) {
                return e.name.size() == c.name.size() &&
                       std::equal(e.name.begin(), e.name.end(), c.name.begin(), [](char a, char b) {
                           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                       });
            });
            // Lengths only grow: varchar(50) declared as 80 is widened, while an existing 80
            // declared as 50 is kept, so no stored text is cut. MySQL's MODIFY replaces the whole
            // definition, which is why that branch restates NOT NULL and the default, while
            // Postgres changes the type alone.
            if (it == have.end()) {
                execDdl(db, "ALTER TABLE " + q(s.name) + " ADD COLUMN " + columnSql(d, c, true));
            } else if (c.type == Type::String && c.size > 0 && it->size > 0 && c.size > it->size && d != Dialect::SQLite) {
                // A text column declared longer than it was: widen it.
                if (d == Dialect::Postgres)
                    execDdl(db, "ALTER TABLE " + q(s.name) + " ALTER COLUMN " + q(c.name) + " TYPE " + typeSql(d, c));
                else
                    execDdl(db, "ALTER TABLE " + q(s.name) + " MODIFY COLUMN " + columnSql(d, c, false));
            }
        }
    }
    if (d == Dialect::MySQL) {
        // The generated columns of the live-unique indexes, as wide as the
        // columns they copy. The columns added or widened above are not
        // among them, so the list read above still holds for these.
        for (const auto& i : s.indexes) {
            if (!i.live) continue;
            const ColumnSchema& c = liveColumn(s, i);
            auto it = std::find_if(have.begin(), have.end(), [&](const Existing& e) {
                return toolkit::iequals(e.name, generatedColumn(i));
            });
            // For a table created just now the list is empty, so each live index gets its column
            // added here. This has to follow the ordinary columns, because the expression names
            // the source column and deleted_at.
            if (it == have.end())
                execDdl(db, "ALTER TABLE " + q(s.name) + " ADD COLUMN " + generatedColumnSql(d, c, i));
            else if (c.type == Type::String && c.size > 0 && it->size != c.size)
                execDdl(db, "ALTER TABLE " + q(s.name) + " MODIFY COLUMN " + generatedColumnSql(d, c, i));
        }
    }
    auto idx = existingIndexes(db, s.name);
    for (const auto& i : s.indexes) {
        std::string l = i.name;
        for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // An index is recognised by its name alone. Changing the columns or the uniqueness of a
        // declared index has no effect on a database that already has that name; it takes a new
        // name to be created.
        if (idx.count(l)) continue;
        if (i.live) {
            createLiveUnique(db, s, i);
            continue;
        }
        std::string sql = std::string("CREATE ") + (i.unique ? "UNIQUE " : "") + "INDEX " +
                          (d == Dialect::SQLite ? "IF NOT EXISTS " : "") + q(i.name) + " ON " +
                          q(s.name) + " (";
        for (size_t k = 0; k < i.columns.size(); ++k) sql += (k ? ", " : "") + q(i.columns[k]);
        execDdl(db, sql + ")");
    }
}

// ---- registry -------------------------------------------------------------

namespace {

// The fixed migration order of every table of the system.
const std::vector<std::string>& fixedOrder() {
    // Position in this list is the rank used by orderedTables. A registered table missing from it
    // is still migrated, after all the listed ones.
    static const std::vector<std::string> order = {
        "dv_ai_provider",
        "dv_ai_channel",
        "dv_ai_channel_account",
        "dv_ai_access_token",
        "dv_ai_access_token_tag",
        "dv_ai_access_token_tag_relation",
        "dv_ai_proxy",
        "dv_ai_call_log",
        "dv_review_project",
        "dv_review_task",
        "dv_review_push_channel",
        "dv_remote_agent",
        "dv_remote_heartbeat",
        "dv_remote_agent_conversation",
        "dv_remote_agent_message",
        "dv_remote_agent_message_chunk",
        "dv_remote_agent_command",
        "dv_wechat_bot",
        "dv_wechat_bot_contact",
        "dv_wechat_bot_message",
        "dv_resource",
        "dv_resource_api",
        "dv_role",
        "dv_role_resource",
        "dv_user",
        "dv_user_role",
        "dv_user_session",
    };
    return order;
}

struct Registry {
    // Guards both lists below. The code here copies what it needs and lets go before any database
    // work.
    std::mutex mu;
    std::vector<TableSchema> tables;  // registration order
    std::vector<std::pair<std::string, SeedHook>> seeds;
};
Registry& registry() {
    // Built on first use, so a registration made from another file's static initialiser finds it
    // ready whatever the initialisation order.
    static Registry r;
    return r;
}

std::vector<TableSchema> orderedTables() {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    std::vector<TableSchema> out = r.tables;
    const auto& order = fixedOrder();
    // Unlisted tables all share the rank one past the end, 27 with the present list, and the
    // stable sort keeps them in registration order. "dv_ai_proxy" has rank 6 and so comes before
    // "dv_ai_call_log" at 7, whichever was registered first.
    auto rank = [&](const TableSchema& t) {
        auto it = std::find(order.begin(), order.end(), t.name);
        return it == order.end() ? order.size() : static_cast<size_t>(it - order.begin());
    };
    std::stable_sort(out.begin(), out.end(), [&](const TableSchema& a, const TableSchema& b) { return rank(a) < rank(b); });
    return out;
}

// The standard logger's line: date, time, message, on standard error.
void stderrLine(const char* message) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    // The formatted time takes 20 characters and a terminator, which fits for four-digit years.
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    std::fprintf(stderr, "%s%s\n", buf, message);
    std::fflush(stderr);
}

}  // namespace

// The first registration of a name wins; a later one is dropped silently even if its columns
// differ. A table registered after initData has copied the list is not migrated by that call.
void registerTable(TableSchema schema) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    for (const auto& t : r.tables)
        if (t.name == schema.name) return;
    r.tables.push_back(std::move(schema));
}

// Returns the names in migration order, not in the order of registration.
std::vector<std::string> registeredTables() {
    std::vector<std::string> out;
    for (const auto& t : orderedTables()) out.push_back(t.name);
    return out;
}

// The name serves only to keep a hook from being registered twice. Hooks run in registration
// order, so one that relies on rows of another must be registered after it.
void registerSeed(std::string name, SeedHook hook) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    for (const auto& s : r.seeds)
        if (s.first == name) return;
    r.seeds.emplace_back(std::move(name), std::move(hook));
}

// Takes no lock itself; initData calls it while holding one. The tables do not share a
// transaction, so an error leaves the earlier ones migrated and the second log line unwritten, and
// the next start carries on from there.
void autoMigrate(Database& db) {
    stderrLine("Initiating migration...");
    for (const auto& t : orderedTables()) migrateTable(db, t);
    stderrLine("Migration Completed...");
}

void initData(Database& db, const AdminAccount* admin) {
    std::vector<std::pair<std::string, SeedHook>> seeds;
    {
        auto& r = registry();
        std::lock_guard lock(r.mu);
        // The hooks are copied so that they run without the registry mutex, which is not
        // recursive: a hook that registered something while it was held would block itself.
        seeds = r.seeds;
    }
    // Instances started together on one empty database would otherwise
    // create the same tables and seed rows at once; the lock is held for
    // this alone, not for the life of the process.
    db.withLock("dorvex.migrate-and-seed", [&] {
        autoMigrate(db);
        if (seeds.empty()) return;
        // All hooks share one transaction, so if one throws, no seed rows remain, though the
        // tables do. Nothing records that seeding was done: the hooks run at every call, and again
        // after a deadlock, so each must cope with rows that already exist.
        db.transaction([&](Tx& tx) {
            for (const auto& [name, hook] : seeds) hook(tx, admin);
        });
    });
}

}  // namespace dv::db
