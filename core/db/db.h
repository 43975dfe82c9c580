#pragma once
// The data layer: one declaration per table drives migration, reading,
// writing and JSON; soft delete applies to every built statement.
//
//   struct Provider : db::MODEL {
//       std::string Name, Code;
//       int64_t TimeoutMs = 0;
//       uint32_t Status = 0;
//       static const db::Table<Provider>& table() {
//           static const auto t = db::Table<Provider>("dv_ai_provider")
//               .model()                                    // id .. deleted_at
//               .col(&Provider::Name, "name", {.size = 80, .notNull = true, .index = true})
//               .col(&Provider::Code, "code", {.size = 50, .notNull = true, .unique = true})
//               .col(&Provider::TimeoutMs, "timeout_ms", {.type = db::Type::Int, .notNull = true, .def = "60000"})
//               .col(&Provider::Status, "status", {.type = db::Type::SmallInt, .notNull = true, .def = "1"});
//           return t;
//       }
//   };
//   db::registerTable<Provider>();                          // before initDatabase
//
//   auto& d = db::GetDB();                                  // worker threads only: calls block
//   Provider p; static_cast<db::MODEL&>(p) = db::NewModel({callerId, callerName});
//   d.create(p);
//   auto rows = d.query<Provider>().whereLike("name", kw).where("status = ?", 1)
//                  .orderBy("id DESC").page(info);          // PageResult<Provider>
//   int64_t won = d.query<Provider>().where("id = ? AND status = ?", id, 1)
//                  .update({{"status", 2}});                // matched rows decide races
//   d.transaction([&](db::Tx& tx) {
//       auto key = tx.lockById<AccessToken>(id);            // row locked until commit
//       tx.query<AccessToken>().whereEq("id", id)
//           .update({{"used_micro_usd", db::expr("used_micro_usd + ?", cost)}});
//   });                                                     // a throw rolls back
//   nlohmann::json j = p;                                   // JSON names, zero values left out
//
// Notes:
// - Conditions take "?" placeholders (a vector expands for "IN ?"); bare column
// names given to whereEq / whereIn / whereLike are quoted and qualified.
// Every query, count, update and delete built here on a table with MODEL adds
// `table`.`deleted_at` = 0 (by alias when aliased) around the whole of the
// caller's conditions; unscoped() lifts it; joined tables and raw SQL state
// it themselves. Errors are dv::Error (RecordNotFound for a missing row).
// - A transaction whose database picked it as a deadlock victim was rolled
// back whole and its function runs again (db::Deadlock, at most
// kDeadlockAttempts in all). So the function must: start from its inputs and
// reset what it fills for the caller (`out = {}` first); act on nothing
// outside the database (events, caches, timers, network: after transaction()
// returns); never swallow db::Deadlock (a later statement throws it again,
// and a function that returns after one is run again anyway: MySQL would
// have run the rest outside any transaction). What it made before the
// transaction (IDs, times) may be used again: the rolled-back attempt left
// nothing. Having lost every attempt it throws db::Deadlock, a plain text
// for the user; catch it where the caller has a refusal of its own. A
// statement outside a transaction is not run again. SQLite picks no victim:
// every transaction begins IMMEDIATE, holding the write lock from its first
// statement, so two never wait for each other (SQLite's deadlock, a deferred
// reader's refused upgrade to writer, cannot arise).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/db/database.h"
#include "core/db/migrate.h"
#include "core/db/page.h"
#include "core/db/record.h"

namespace dv::db {

// The process-wide handle; throws dv::Error until start-up has set it.
Database& GetDB();
bool hasDB();
void setDB(std::shared_ptr<Database> db);

// The caller that creates a record (from the token claims).
struct Creator {
    int64_t id = 0;
    std::string username;
};
// ID = GetId(), CreatedId/CreatedBy from the caller, CreatedAt = now.
MODEL NewModel(const Creator& caller);

// 2 stays 2, every other status becomes 1.
inline uint32_t NormalDisable(int64_t status) { return status == 2 ? 2 : 1; }

// Record helpers on the global handle.
template <Declared T>
bool Create(T& rec) {
    return GetDB().create(rec);
}
template <Declared T>
bool Update(const T& rec) {
    GetDB().update(rec);
    return true;
}
inline void Transaction(const std::function<void(Tx&)>& fn) { GetDB().transaction(fn); }
template <Declared T>
void GetById(T& out, int64_t id) {
    out = GetDB().getById<T>(id);
}
template <Declared T>
void GetByIds(std::vector<T>& out, const std::vector<int64_t>& ids) {
    out = GetDB().getByIds<T>(ids);
}
template <Declared T>
bool DeleteByIds(const std::vector<int64_t>& ids) {
    GetDB().deleteByIds<T>(ids);
    return true;
}
// True when a live row meets the conditions, and also when the count fails,
// so that a check guarding a change refuses rather than proceeds.
template <Declared T>
bool Exist(const std::function<void(Query<T>&)>& conditions) {
    try {
        auto q = GetDB().query<T>();
        if (conditions) conditions(q);
        return q.count() > 0;
    } catch (const std::exception&) {
        return true;
    }
}
template <Declared T>
bool ExistInPid(const std::vector<int64_t>& pids) {
    return Exist<T>([&](Query<T>& q) { q.whereIn("pid", pids); });
}

}  // namespace dv::db
