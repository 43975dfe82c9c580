#pragma once
// Reads kept prepared on their connection.
#include <cstddef>
#include <functional>
#include <optional>

#include "core/db/database.h"

namespace dv::db {

// Executor::fetch on the handle, for a fixed text read many times a second,
// where parsing and planning it each time would cost more than the read: the
// statement stays prepared on the connection that first runs it and runs
// again there with new values (a connection keeps a few such texts).
void fetchPrepared(Database& db, const Stmt& st, size_t columns, const std::function<void(const Row&)>& onRow);

// Query::first of a query on the handle, kept prepared as fetchPrepared
// keeps its text. Throws RecordNotFound.
template <Declared T>
T firstPrepared(Database& db, Query<T> q) {
    q.limit(1);
    const auto& cols = T::table().columns();
    std::optional<T> found;
    Stmt st = q.selectStmt();
    fetchPrepared(db, st, cols.size(), [&](const Row& r) {
        T rec{};
        for (size_t i = 0; i < cols.size(); ++i) cols[i].read(rec, r.at(i));
        found = std::move(rec);
    });
    if (!found) {
        db.noteNotFound(st);
        throw RecordNotFound();
    }
    return std::move(*found);
}

}  // namespace dv::db
