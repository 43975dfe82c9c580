#pragma once
// Internal to core/db: one SOCI connection and the pool behind Database.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <soci/soci.h>

#include "core/db/database.h"
#include "core/db/handle.h"

namespace sqlite_api {
struct sqlite3_stmt;  // SOCI keeps the SQLite API in this namespace
}

namespace dv::db {

struct SqlLogger {
    static constexpr double kSlowMillis = 200;
    LogLevel level = LogLevel::Error;
    // rows < 0: not known. error: the failure, or null.
    void trace(std::chrono::steady_clock::time_point start, const std::string& sql, int64_t rows,
               const char* error) const;
};

std::string quoteIdent(Dialect d, std::string_view ident);

// SQLite has one writer per file: this process's write statements and
// transactions take turns here instead of sleeping in SQLite's busy handler
// (which stays for other processes). A writer waits for its turn no longer
// than the busy time-out, so that while another process holds the file's
// write lock the writers queued here are refused once their own time-out has
// passed, not one time-out after another. Recursive, so that a write issued
// on the handle from inside a transaction on the same thread reaches SQLite
// (and its busy time-out) as before instead of deadlocking.
class WriterTurn {
public:
    using Lock = std::unique_lock<std::recursive_timed_mutex>;
    // Throws "database is locked" once `timeout` has passed; a zero time-out
    // waits as long as it takes.
    Lock take();
    std::chrono::milliseconds timeout{0};

private:
    std::recursive_timed_mutex mu_;
};

class Conn {
public:
    // writers: taken around every statement without results (SQLite's
    // writers of this process), or null.
    Conn(Dialect d, std::unique_ptr<soci::session> s, const SqlLogger* log, WriterTurn* writers = nullptr);
    ~Conn();
    Dialect dialect() const { return dialect_; }
    // Runs one statement; with ncols > 0 reads every row (each cell as text)
    // and returns the row count, else returns the rows affected.
    // reuse: keep the statement prepared on this connection and run it again
    // with new values when the same text comes back (see core/db/prepared.h).
    int64_t execute(const Stmt& st, size_t ncols, const std::function<void(const Row&)>* onRow, bool reuse = false);
    // SQLite: inserts rows 0 to `rows` - 1 of `values` (`columns` values a
    // row) with the one-row insert `sql`, extended to several rows a
    // statement and kept prepared; returns the rows written. Atomic only
    // inside a transaction.
    int64_t writeRows(const std::string& sql, size_t rows, size_t columns, const Executor::RowValues& values);
    // A statement without parameters or results (BEGIN, PRAGMA, SET ...).
    void simple(const std::string& sql);
    // PostgreSQL: COPY FROM STDIN of `data`; returns the rows copied.
    int64_t copyIn(const std::string& sql, std::string_view data);
    std::optional<std::string> mysqlInfo();
    bool alive();
    // Whether the transaction begun on this session is still open: on SQLite
    // a statement refused with OR ROLLBACK (and some failures of SQLite's
    // own) end it; elsewhere only COMMIT and ROLLBACK do.
    bool inTransaction();
    // Whether a statement since began() made this session a deadlock victim
    // (its transaction rolled back by the database).
    bool deadlocked() const { return deadlocked_; }
    void began() { deadlocked_ = false; }
    // Frees what the session caches between statements (SQLite: its page
    // cache and the statements kept for reuse).
    void releaseCache();
    const SqlLogger& logger() const { return *log_; }
    soci::session& session() { return *sess_; }

    std::chrono::steady_clock::time_point idleSince{};

private:
    struct Prepared;
    // The statement kept for a text run with reuse; null when the
    // connection keeps no more of them.
    Prepared* prepared(const Stmt& st, const std::string& text, size_t ncols);
    struct SqliteStatement {
        sqlite_api::sqlite3_stmt* st = nullptr;
        SqliteStatement() = default;
        SqliteStatement(SqliteStatement&& o) noexcept : st(std::exchange(o.st, nullptr)) {}
        SqliteStatement(const SqliteStatement&) = delete;
        ~SqliteStatement();
    };
    int64_t run(soci::statement& s, size_t ncols, std::vector<std::string>& cells,
                std::vector<soci::indicator>& inds, const std::function<void(const Row&)>* onRow);
    // The error a failed statement throws: Deadlock for a victim (noted on
    // the session), else the driver's text.
    [[noreturn]] void fail(std::string message, bool victim);

    Dialect dialect_;
    std::unique_ptr<soci::session> sess_;
    const SqlLogger* log_;
    WriterTurn* writers_;
    bool deadlocked_ = false;
    // Declared after the session: its statements go before it does.
    std::unordered_map<std::string, std::unique_ptr<Prepared>> prepared_;
    std::unordered_map<std::string, SqliteStatement> sqliteWrites_;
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
    // Connections above maxIdle stay idle this long before they are closed,
    // so that a burst of callers does not open and close a session per call.
    std::chrono::seconds surplusIdle{30};

    WriterTurn writeTurn;
    WriterTurn* writerLock() { return dialect == Dialect::SQLite && !memory ? &writeTurn : nullptr; }
    uint64_t serial = 0;

    // A connection for the calling thread, which hands it back with
    // release; meanwhile the thread counts as waiting on the pool (see
    // WorkerPool::boundedWaitBegins).
    std::unique_ptr<Conn> acquire();
    void release(std::unique_ptr<Conn> c, bool broken);
    // Run by the housekeeping tick: closes the surplus idle connections
    // (release() alone closes them only when a call comes back), and the
    // idle SQLite sessions drop their page caches.
    void releaseIdle();
    // Waits for an idle connection or room to open one.
    std::unique_ptr<Conn> take();
    // The probe's connection, outside the pool (core/db/probe.h).
    std::mutex probeMu;
    std::unique_ptr<Conn> probeConn;
    std::once_flag probeOnce;
    std::unique_ptr<Executor> probe;

    // Last, so it is dropped first: no run of releaseIdle outlives the pool.
    std::shared_ptr<void> releaseHook;
};

}  // namespace dv::db
