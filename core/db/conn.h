#pragma once
// Internal to core/db: one SOCI connection and the pool behind Database.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <soci/soci.h>

#include "core/db/database.h"

namespace dv::db {

struct SqlLogger {
    static constexpr double kSlowMillis = 200;
    LogLevel level = LogLevel::Error;
    // rows < 0: not known. error: the failure, or null.
    void trace(std::chrono::steady_clock::time_point start, const std::string& sql, int64_t rows,
               const char* error) const;
};

std::string quoteIdent(Dialect d, std::string_view ident);

class Conn {
public:
    Conn(Dialect d, std::unique_ptr<soci::session> s, const SqlLogger* log);
    ~Conn();
    Dialect dialect() const { return dialect_; }
    // Runs one statement; with ncols > 0 reads every row (each cell as text)
    // and returns the row count, else returns the rows affected.
    int64_t execute(const Stmt& st, size_t ncols, const std::function<void(const Row&)>* onRow);
    // A statement without parameters or results (BEGIN, PRAGMA, SET ...).
    void simple(const std::string& sql);
    std::optional<std::string> mysqlInfo();
    bool alive();
    const SqlLogger& logger() const { return *log_; }
    soci::session& session() { return *sess_; }

    std::chrono::steady_clock::time_point idleSince{};

private:
    Dialect dialect_;
    std::unique_ptr<soci::session> sess_;
    const SqlLogger* log_;
};

struct Database::Impl {
    Dialect dialect = Dialect::SQLite;
    // Opens and prepares one new session; throws on failure.
    std::function<std::unique_ptr<soci::session>()> opener;
    SqlLogger logger;
    bool memory = false;  // an in-memory SQLite database: one connection, kept

    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::unique_ptr<Conn>> idle;
    int64_t openCount = 0;
    int64_t maxOpen = 0;  // <= 0: unlimited
    int64_t maxIdle = 2;

    std::unique_ptr<Conn> acquire();
    void release(std::unique_ptr<Conn> c, bool broken);
};

}  // namespace dv::db
