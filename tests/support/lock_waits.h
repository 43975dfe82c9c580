#pragma once
// Whether sessions of the test's database wait for a lock that another
// holds: how a race test tells a request held up by another's lock from one
// that is merely slow, without timing.
#include <cstdint>
#include <string>
#include <tuple>

#include "core/db/db.h"
#include "support/db_fixture.h"

namespace dv::test {

// The sessions waiting for a lock, or -1 on SQLite, which shows no such
// wait: this process's writers take turns on a mutex.
inline int64_t lockWaiters(db::Database& d, DbKind kind) {
    switch (kind) {
        case DbKind::Postgres:
            return std::get<0>(d.raw<int64_t>("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = "
                                              "current_database() AND wait_event_type = 'Lock'")
                                   .at(0));
        // Not INNODB_TRX: InnoDB refreshes that table's cache only when it
        // has not been read for 100 ms, so a probe polling it keeps seeing
        // the past, and it leaves out a waiter whose transaction holds
        // nothing yet. The engine status lists every transaction; only its
        // list of them is read, not the last deadlock's, which it keeps.
        case DbKind::MySQL: {
            auto rows = d.raw<std::string, std::string, std::string>("SHOW ENGINE INNODB STATUS");
            if (rows.empty()) return 0;
            const std::string& status = std::get<2>(rows.front());
            auto at = status.find("LIST OF TRANSACTIONS FOR EACH SESSION");
            const auto end = status.find("\nFILE I/O\n", at);
            int64_t waiting = 0;
            while ((at = status.find("LOCK WAIT", at)) < end) {
                ++waiting;
                at += 9;
            }
            return waiting;
        }
        case DbKind::SQLite: return -1;
    }
    return -1;
}

// On SQLite, where no wait shows, true: the caller's order rests on its
// writers taking turns.
inline bool someoneWaitsForALock(db::Database& d, DbKind kind) {
    return kind == DbKind::SQLite || lockWaiters(d, kind) > 0;
}

}  // namespace dv::test
