#pragma once
// Statements for health checks, apart from the pool.
#include "core/db/database.h"

namespace dv::db {

// Runs on a connection of the handle's own, outside the pool (one more than
// its open limit), one caller at a time, so that a pool whose connections
// are all held by callers waiting on a lock does not hold a health check
// up. The connection is kept while it works; a failure on a kept one is
// tried once more on a new one, so that a session the server closed while
// it sat idle is not taken for a database that is down. An in-memory
// database's probe is its pool. Runs no transactions.
Executor& probe(Database& db);

}  // namespace dv::db
