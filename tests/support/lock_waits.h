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
    if (kind == DbKind::Postgres) {
        st.append("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                  "wait_event_type = 'Lock'");
        int64_t waiting = 0;
        d.fetch(st, 1, [&](const db::Row& r) { waiting = std::stoll(std::string(r.at(0).value_or("0"))); });
        return waiting > 0;
    }
    // Not INNODB_TRX: InnoDB refreshes that table's cache only when it has
    // not been read for 100 ms, so a probe polling it keeps seeing the past.
    st.append("SHOW ENGINE INNODB STATUS");
    std::string status;
    d.fetch(st, 3, [&](const db::Row& r) { status = std::string(r.at(2).value_or("")); });
    auto sessions = status.find("LIST OF TRANSACTIONS FOR EACH SESSION");
    return sessions != std::string::npos && status.find("LOCK WAIT", sessions) != std::string::npos;
}

}  // namespace dv::test
