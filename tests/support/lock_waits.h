#pragma once
// Whether a session of the test's database is waiting for a lock that
// another holds: how a race test tells a request held up by another's lock
// from one that is merely slow, without timing. SQLite shows no such wait
// (this process's writers take turns on a mutex), so there it answers true.
#include <cstdint>
#include <string>

#include "core/db/db.h"
#include "support/db_fixture.h"

namespace dv::test {

inline bool someoneWaitsForALock(db::Database& d, DbKind kind) {
    if (kind == DbKind::SQLite) return true;
    db::Stmt st;
    st.append(kind == DbKind::Postgres
                  ? "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                    "wait_event_type = 'Lock'"
                  : "SELECT COUNT(*) FROM information_schema.INNODB_TRX t JOIN information_schema.PROCESSLIST p "
                    "ON p.ID = t.trx_mysql_thread_id WHERE t.trx_state = 'LOCK WAIT' AND p.DB = DATABASE()");
    int64_t waiting = 0;
    d.fetch(st, 1, [&](const db::Row& r) { waiting = std::stoll(std::string(r.at(0).value_or("0"))); });
    return waiting > 0;
}

}  // namespace dv::test
