#pragma once
// Reads kept prepared on their connection.
#include <cstddef>
#include <functional>

#include "core/db/database.h"

namespace dv::db {

// Executor::fetch on the handle, for a fixed text read many times a second,
// where parsing and planning it each time would cost more than the read: the
// statement stays prepared on the connection that first runs it and runs
// again there with new values (a connection keeps a few such texts).
void fetchPrepared(Database& db, const Stmt& st, size_t columns, const std::function<void(const Row&)>& onRow);

}  // namespace dv::db
