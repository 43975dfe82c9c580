#pragma once
// Reads kept prepared on their connection.
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "core/db/database.h"

namespace dv::db {

// Executor::fetch on the handle or in a transaction, for a fixed text read
// many times a second, where parsing and planning it each time would cost
// more than the read: the statement stays prepared on the connection that
// first runs it and runs again there with new values (a connection keeps a
// few such texts).
void fetchPrepared(Executor& ex, const Stmt& st, size_t columns, const std::function<void(const Row&)>& onRow);

// Query::all of a query on `ex`, kept prepared as fetchPrepared keeps its
// text. An IN list's length is part of the text: give it few lengths.
template <Declared T>
std::vector<T> allPrepared(Executor& ex, const Query<T>& q) {
    std::vector<T> out;
    fetchPrepared(ex, q.selectStmt(), T::table().columns().size(),
                  [&](const Row& r) { out.push_back(recordFrom<T>(r)); });
    return out;
}

// Query::first of a query on `ex`, kept prepared as fetchPrepared keeps its
// text. Throws RecordNotFound.
template <Declared T>
T firstPrepared(Executor& ex, Query<T> q) {
    q.limit(1);
    auto rows = allPrepared(ex, q);
    if (rows.empty()) {
        ex.noteNotFound(q.selectStmt());
        throw RecordNotFound();
    }
    return std::move(rows.front());
}

}  // namespace dv::db
