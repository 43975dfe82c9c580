// Connections, the pool, transactions and the SQL log.
#include "core/db/conn.h"
#include "core/db/prepared.h"
#include "core/db/probe.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <ctime>

#include <libpq-fe.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "core/housekeeping.h"
#include "core/http/worker_pool.h"

namespace dv::db {

// ---- SQL log ------------------------------------------------------------------

namespace {
std::string localStamp() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    return buf;
}
std::mutex& stdoutMu() {
    static std::mutex mu;
    return mu;
}
}  // namespace

void SqlLogger::trace(std::chrono::steady_clock::time_point start, const std::string& sql, int64_t rows,
                      const char* error) const {
    if (level == LogLevel::Off || level == LogLevel::Silent) return;
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const bool slow = ms >= kSlowMillis && level >= LogLevel::Warn;
    // Decided before anything is formatted: below Info, nearly every
    // statement prints nothing.
    if (!error && !slow && level < LogLevel::Info) return;
    std::string rowText = rows < 0 ? "-" : std::to_string(rows);
    std::string line;
    char head[96];
    std::snprintf(head, sizeof head, "\x1b[33m[%.3fms] \x1b[34;1m[rows:%s]\x1b[0m ", ms, rowText.c_str());
    line.append("\n").append(localStamp()).append(" ");
    if (error)
        line.append("\x1b[31;1m").append(error).append("\n\x1b[0m");
    else if (slow)
        line.append("\x1b[35;1mSLOW SQL >= 200ms\n\x1b[0m");
    line.append(head).append(sql).append("\n");
    std::lock_guard lock(stdoutMu());
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// ---- one connection ---------------------------------------------------------

namespace {
// "?" placeholders (already outside quotes) to SOCI's ":pN". SQLite takes
// the "?" as they are: it looks named parameters up one by one in a list,
// which makes a statement of thousands of them quadratic.
std::string sociText(Dialect d, const std::string& sql) {
    if (d == Dialect::SQLite) return sql;
    std::string out;
    out.reserve(sql.size() + 16);
    size_t n = 0;
    char quote = 0;
    for (char c : sql) {
        if (quote) {
            out.push_back(c);
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"' || c == '`') {
            quote = c;
            out.push_back(c);
        } else if (c == '?') {
            out += ":p" + std::to_string(++n);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

struct Slot {
    long long i = 0;
    double d = 0;
    std::string s;
    soci::indicator ind = soci::i_ok;
};

// Whether the database rolled the statement's whole transaction back to
// break a deadlock.
bool deadlockVictim(const soci::soci_error& e) {
    if (auto* pg = dynamic_cast<const soci::postgresql_soci_error*>(&e)) return pg->sqlstate() == "40P01";
    if (auto* my = dynamic_cast<const soci::mysql_soci_error*>(&e)) return my->err_num_ == 1213;
    return false;
}

// The backend's message without SOCI's "backend::function: " prefix.
std::string driverMessage(const soci::soci_error& e) {
    std::string m = e.get_error_message();
    auto p = m.find(": ");
    if (p != std::string::npos && m.find("::") < p) m = m.substr(p + 2);
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    return m;
}

// Whether the driver refused a write for a value a unique key (the primary
// key included) already holds: SQLSTATE 23505, MySQL's duplicate-entry
// errors, SQLite's UNIQUE constraint.
bool takenKey(const soci::soci_error& e) {
    if (auto* pg = dynamic_cast<const soci::postgresql_soci_error*>(&e)) return pg->sqlstate() == "23505";
    if (auto* my = dynamic_cast<const soci::mysql_soci_error*>(&e))
        return my->err_num_ == 1062 || my->err_num_ == 1586 || my->err_num_ == 1169;
    if (auto* lite = dynamic_cast<const soci::sqlite3_soci_error*>(&e))
        return (lite->result() & 0xff) == SQLITE_CONSTRAINT &&
               std::string_view(e.what()).find("UNIQUE constraint failed") != std::string_view::npos;
    return false;
}
}  // namespace

WriterTurn::Lock WriterTurn::take() {
    if (timeout.count() <= 0) return Lock(mu_);
    Lock turn(mu_, std::defer_lock);
    if (!turn.try_lock_for(timeout)) throw Error("database is locked");
    return turn;
}

Conn::Conn(Dialect d, std::unique_ptr<soci::session> s, const SqlLogger* log, WriterTurn* writers)
    : dialect_(d), sess_(std::move(s)), log_(log), writers_(writers) {}
Conn::~Conn() = default;

void Conn::fail(std::string message, bool victim) {
    if (!victim) throw Error(message);
    deadlocked_ = true;
    throw Deadlock();
}

namespace {
void bindSlot(soci::statement& s, const Value& value, Slot& sl) {
    const auto& v = value.v;
    if (auto x = std::get_if<int64_t>(&v)) {
        sl.i = *x;
        s.exchange(soci::use(sl.i, sl.ind));
    } else if (auto y = std::get_if<double>(&v)) {
        sl.d = *y;
        s.exchange(soci::use(sl.d, sl.ind));
    } else if (auto z = std::get_if<std::string>(&v)) {
        sl.s = *z;
        s.exchange(soci::use(sl.s, sl.ind));
    } else {
        sl.ind = soci::i_null;
        s.exchange(soci::use(sl.s, sl.ind));
    }
}

// A new value of the kind the slot was bound with.
void setSlot(const Value& value, Slot& sl) {
    const auto& v = value.v;
    if (auto x = std::get_if<int64_t>(&v)) sl.i = *x;
    else if (auto y = std::get_if<double>(&v)) sl.d = *y;
    else if (auto z = std::get_if<std::string>(&v)) sl.s = *z;
}

// Few texts are marked for reuse (a few reads, and the chunk sizes of
// multi-row inserts: up to eleven per table); the bound keeps a mistake from
// growing a connection without end.
constexpr size_t kMaxPrepared = 32;
}  // namespace

// A statement prepared once with the slots it reads its values from and the
// cells it writes its columns to (bound by address, so never resized).
struct Conn::Prepared {
    explicit Prepared(soci::session& s) : st(s) {}
    soci::statement st;
    std::vector<Slot> slots;
    std::vector<size_t> kinds;
    std::vector<std::string> cells;
    std::vector<soci::indicator> inds;
};

Conn::Prepared* Conn::prepared(const Stmt& st, const std::string& text, size_t ncols) {
    if (auto it = prepared_.find(text); it != prepared_.end()) {
        Prepared& p = *it->second;
        bool same = p.kinds.size() == st.params.size() && p.cells.size() == ncols;
        for (size_t i = 0; same && i < st.params.size(); ++i) same = p.kinds[i] == st.params[i].v.index();
        if (same) {
            for (size_t i = 0; i < st.params.size(); ++i) setSlot(st.params[i], p.slots[i]);
            return &p;
        }
        prepared_.erase(it);
    }
    if (prepared_.size() >= kMaxPrepared) return nullptr;
    auto p = std::make_unique<Prepared>(*sess_);
    p->slots.resize(st.params.size());
    p->cells.resize(ncols);
    p->inds.assign(ncols, soci::i_ok);
    for (size_t i = 0; i < st.params.size(); ++i) {
        p->kinds.push_back(st.params[i].v.index());
        bindSlot(p->st, st.params[i], p->slots[i]);
    }
    for (size_t i = 0; i < ncols; ++i) p->st.exchange(soci::into(p->cells[i], p->inds[i]));
    p->st.alloc();
    p->st.prepare(text, soci::details::st_repeatable_query);
    p->st.define_and_bind();
    return prepared_.emplace(text, std::move(p)).first->second.get();
}

Conn::SqliteStatement::~SqliteStatement() { sqlite_api::sqlite3_finalize(st); }

// Straight through the library rather than SOCI, which copies and converts
// every parameter on every run; the values are bound where they lie, with
// the same types as SOCI binds them, so the rows stored are the same. The
// rows go in multi-row statements (the last ones in powers of two, so that
// few texts come back and stay prepared): one statement's VALUES list keeps
// its cursors on the table and its indexes from row to row, where a
// statement per row opens and seeks each of them afresh.
int64_t Conn::writeRows(const std::string& sql, size_t total, size_t columns, const Executor::RowValues& rowValues) {
    using namespace sqlite_api;
    if (dialect_ != Dialect::SQLite) throw Error("writeRows is SQLite's");
    if (columns == 0) throw Error("parameters are not whole rows");
    const auto values = sql.rfind(" VALUES ");
    if (values == std::string::npos) throw Error("statement is not one row's insert");
    WriterTurn::Lock writer;
    if (writers_) writer = writers_->take();
    auto start = std::chrono::steady_clock::now();
    sqlite3* db = static_cast<soci::sqlite3_session_backend*>(sess_->get_backend())->conn_;
    auto fail = [&](int64_t rows, std::string msg) {
        log_->trace(start, sql, rows, msg.c_str());
        const int code = sqlite3_extended_errcode(db);
        if (code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY) throw UniqueViolation(msg);
        throw Error(msg);
    };
    const std::string_view head(sql.data(), values + 8), tuple(sql.data() + values + 8, sql.size() - values - 8);
    const size_t limit = static_cast<size_t>(std::max(1, sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, -1)));
    const size_t most = std::bit_floor(std::clamp<size_t>(limit / columns, 1, 512));
    std::vector<ValueView> row(columns);
    // A value made for its row (a clipped text) is copied by SQLite as it is
    // bound; every other one is the caller's and stays where it is.
    std::vector<std::string> scratch(columns);
    int64_t rows = 0;
    for (size_t first = 0; first < total;) {
        const size_t n = std::bit_floor(std::min(most, total - first));
        std::string key = sql;
        key += '#';
        key += std::to_string(n);
        SqliteStatement once;
        sqlite3_stmt* s = nullptr;
        if (auto it = sqliteWrites_.find(key); it != sqliteWrites_.end()) {
            s = it->second.st;
        } else {
            std::string text(head);
            for (size_t i = 0; i < n; ++i) {
                if (i) text += ", ";
                text += tuple;
            }
            if (sqlite3_prepare_v2(db, text.c_str(), static_cast<int>(text.size() + 1), &once.st, nullptr) != SQLITE_OK)
                fail(rows, sqlite3_errmsg(db));
            s = once.st;
            if (sqliteWrites_.size() < kMaxPrepared) s = sqliteWrites_.emplace(std::move(key), std::move(once)).first->second.st;
        }
        if (static_cast<size_t>(sqlite3_bind_parameter_count(s)) != n * columns)
            throw Error("statement is not one row's insert");
        int rc = SQLITE_OK;
        for (size_t r = 0; r < n && rc == SQLITE_OK; ++r) {
            rowValues(first + r, row.data(), scratch.data());
            for (size_t c = 0; c < columns && rc == SQLITE_OK; ++c) {
                const int slot = static_cast<int>(r * columns + c + 1);
                const auto& v = row[c].v;
                if (auto x = std::get_if<int64_t>(&v)) {
                    rc = sqlite3_bind_int64(s, slot, *x);
                } else if (auto y = std::get_if<double>(&v)) {
                    rc = sqlite3_bind_double(s, slot, *y);
                } else if (auto z = std::get_if<std::string_view>(&v)) {
                    const bool made = z->data() == scratch[c].data();
                    // An empty view may have no bytes at all: still '', not NULL.
                    rc = sqlite3_bind_text64(s, slot, z->data() ? z->data() : "", z->size(),
                                             made ? SQLITE_TRANSIENT : SQLITE_STATIC, SQLITE_UTF8);
                } else {
                    rc = sqlite3_bind_null(s, slot);
                }
            }
        }
        if (rc == SQLITE_OK) rc = sqlite3_step(s);
        const bool ok = rc == SQLITE_DONE || rc == SQLITE_ROW;
        std::string error = ok ? std::string() : sqlite3_errmsg(db);
        if (ok) rows += sqlite3_changes(db);
        // The values are the caller's: none stays bound past this run.
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        if (!ok) fail(rows, std::move(error));
        first += n;
    }
    log_->trace(start, sql, rows, nullptr);
    return rows;
}

int64_t Conn::run(soci::statement& s, size_t ncols, std::vector<std::string>& cells,
                  std::vector<soci::indicator>& inds, const std::function<void(const Row&)>* onRow) {
    bool got = s.execute(true);
    if (ncols == 0) return s.get_affected_rows();
    std::unique_ptr<bool[]> nulls(new bool[ncols]);
    int64_t rows = 0;
    while (got) {
        for (size_t i = 0; i < ncols; ++i) nulls[i] = inds[i] == soci::i_null;
        if (onRow) (*onRow)(Row(cells.data(), nulls.get(), ncols));
        ++rows;
        got = s.fetch();
    }
    return rows;
}

int64_t Conn::execute(const Stmt& st, size_t ncols, const std::function<void(const Row&)>* onRow, bool reuse) {
    // A statement without results writes: one SQLite writer of this process
    // at a time (a transaction on this thread already holds the lock).
    WriterTurn::Lock writer;
    if (writers_ && ncols == 0) writer = writers_->take();
    auto start = std::chrono::steady_clock::now();
    std::string text = sociText(dialect_, st.sql);
    int64_t rows = -1;
    try {
        Prepared* kept = reuse ? prepared(st, text, ncols) : nullptr;
        if (kept) {
            try {
                rows = run(kept->st, ncols, kept->cells, kept->inds, onRow);
            } catch (...) {
                // Where a failed run left it is not known: prepared afresh next time.
                prepared_.erase(text);
                throw;
            }
        } else {
            std::vector<Slot> slots(st.params.size());
            soci::statement s(*sess_);
            for (size_t i = 0; i < st.params.size(); ++i) bindSlot(s, st.params[i], slots[i]);
            std::vector<std::string> cells(ncols);
            std::vector<soci::indicator> inds(ncols, soci::i_ok);
            for (size_t i = 0; i < ncols; ++i) s.exchange(soci::into(cells[i], inds[i]));
            s.alloc();
            s.prepare(text, soci::details::st_one_time_query);
            s.define_and_bind();
            rows = run(s, ncols, cells, inds, onRow);
        }
    } catch (const soci::soci_error& e) {
        std::string msg = driverMessage(e);
        log_->trace(start, st.sql, rows, msg.c_str());
        if (takenKey(e)) throw UniqueViolation(msg);
        fail(std::move(msg), deadlockVictim(e));
    } catch (const Error& e) {
        log_->trace(start, st.sql, rows, e.what());
        throw;
    } catch (const std::exception& e) {
        log_->trace(start, st.sql, rows, e.what());
        throw Error(e.what());
    }
    log_->trace(start, st.sql, rows, nullptr);
    return rows;
}

void Conn::simple(const std::string& sql) {
    auto start = std::chrono::steady_clock::now();
    try {
        *sess_ << sql;
    } catch (const soci::soci_error& e) {
        std::string msg = driverMessage(e);
        log_->trace(start, sql, -1, msg.c_str());
        if (takenKey(e)) throw UniqueViolation(msg);
        fail(std::move(msg), deadlockVictim(e));
    }
    log_->trace(start, sql, -1, nullptr);
}

namespace {
// libpq's message without its trailing line break.
std::string pqMessage(const char* m) {
    std::string s = m ? m : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s.empty() ? "COPY failed" : s;
}
}  // namespace

int64_t Conn::copyIn(const std::string& sql, std::string_view data) {
    if (dialect_ != Dialect::Postgres) throw Error("COPY is PostgreSQL's");
    auto start = std::chrono::steady_clock::now();
    PGconn* pg = static_cast<soci::postgresql_session_backend*>(sess_->get_backend())->conn_;
    std::string error;
    bool victim = false, taken = false;
    auto failedWith = [&](PGresult* r) {
        const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
        victim = victim || (state && std::string_view(state) == "40P01");
        taken = taken || (state && std::string_view(state) == "23505");
        return pqMessage(PQresultErrorMessage(r));
    };
    PGresult* res = PQexec(pg, sql.c_str());
    const bool copying = res && PQresultStatus(res) == PGRES_COPY_IN;
    if (!copying) error = res ? failedWith(res) : pqMessage(PQerrorMessage(pg));
    PQclear(res);
    if (copying) {
        // PQputCopyData takes an int length: the data goes in pieces.
        constexpr size_t kPiece = size_t{1} << 20;
        for (size_t i = 0; i < data.size() && error.empty(); i += kPiece) {
            const size_t n = std::min(kPiece, data.size() - i);
            if (PQputCopyData(pg, data.data() + i, static_cast<int>(n)) != 1) error = pqMessage(PQerrorMessage(pg));
        }
        if (PQputCopyEnd(pg, error.empty() ? nullptr : error.c_str()) != 1 && error.empty())
            error = pqMessage(PQerrorMessage(pg));
    }
    // Every result is read, so that the session is ready for its next statement.
    int64_t rows = -1;
    while (PGresult* r = PQgetResult(pg)) {
        if (PQresultStatus(r) == PGRES_COMMAND_OK)
            rows = std::atoll(PQcmdTuples(r));
        else if (error.empty())
            error = failedWith(r);
        PQclear(r);
    }
    if (!error.empty()) {
        log_->trace(start, sql, -1, error.c_str());
        if (taken) throw UniqueViolation(error);
        fail(std::move(error), victim);
    }
    log_->trace(start, sql, rows, nullptr);
    return rows;
}

std::optional<std::string> Conn::mysqlInfo() {
    if (dialect_ != Dialect::MySQL) return std::nullopt;
    auto* be = static_cast<soci::mysql_session_backend*>(sess_->get_backend());
    const char* info = mysql_info(be->conn_);
    if (!info) return std::nullopt;
    return std::string(info);
}

bool Conn::alive() {
    if (dialect_ == Dialect::SQLite) return true;
    try {
        return sess_->is_connected();
    } catch (...) {
        return false;
    }
}

bool Conn::inTransaction() {
    if (dialect_ != Dialect::SQLite) return true;
    return !sqlite_api::sqlite3_get_autocommit(static_cast<soci::sqlite3_session_backend*>(sess_->get_backend())->conn_);
}

void Conn::releaseCache() {
    if (dialect_ != Dialect::SQLite) return;
    // A kept multi-row insert holds its compiled program and the last batch's
    // values; an idle session prepares it again at its next use.
    prepared_.clear();
    sqliteWrites_.clear();
    *sess_ << "PRAGMA shrink_memory";
}

// ---- the pool -----------------------------------------------------------------

std::unique_ptr<Conn> Database::Impl::acquire() {
    auto c = take();
    // From here until release the caller's waits (a table locked by another
    // session, SQLite's write lock, this process's other writers) are
    // bounded by the pool's size: its thread leaves the request workers'
    // bound, which the wait for a connection above still counts against.
    http::WorkerPool::boundedWaitBegins();
    return c;
}

std::unique_ptr<Conn> Database::Impl::take() {
    std::unique_lock lock(mu);
    for (;;) {
        if (!idle.empty()) {
            auto c = std::move(idle.back());
            idle.pop_back();
            // A connection that sat idle for long may have been dropped by the
            // server; check before handing it out.
            if (dialect != Dialect::SQLite && std::chrono::steady_clock::now() - c->idleSince > std::chrono::seconds(30)) {
                lock.unlock();
                if (c->alive()) return c;
                c.reset();
                lock.lock();
                --openCount;
                cv.notify_one();
                continue;
            }
            return c;
        }
        int64_t limit = memory ? 1 : maxOpen;
        if (limit <= 0 || openCount < limit) {
            ++openCount;
            lock.unlock();
            try {
                return std::make_unique<Conn>(dialect, opener(), &logger, writerLock());
            } catch (const soci::soci_error& e) {
                lock.lock();
                --openCount;
                cv.notify_one();
                throw Error(driverMessage(e));
            } catch (...) {
                lock.lock();
                --openCount;
                cv.notify_one();
                throw;
            }
        }
        cv.wait(lock);
    }
}

void Database::Impl::release(std::unique_ptr<Conn> c, bool broken) {
    http::WorkerPool::boundedWaitEnds();
    std::vector<std::unique_ptr<Conn>> drop;
    std::unique_lock lock(mu);
    auto now = std::chrono::steady_clock::now();
    // Every open connection may wait idle (up to the open limit); the ones
    // above maxIdle are closed once they have not been needed for a while.
    int64_t keep = memory ? 1 : maxOpen > 0 ? maxOpen : std::max<int64_t>(maxIdle, 256);
    if (!broken && (memory || maxIdle > 0) && static_cast<int64_t>(idle.size()) < keep &&
        (memory || maxOpen <= 0 || openCount <= maxOpen)) {
        c->idleSince = now;
        idle.push_back(std::move(c));
    } else {
        --openCount;
        drop.push_back(std::move(c));
        // A connection the server dropped: the idle ones most likely went
        // with it (a restart), and each would cost its caller a failure.
        if (broken && dialect != Dialect::SQLite) {
            openCount -= static_cast<int64_t>(idle.size());
            for (auto& i : idle) drop.push_back(std::move(i));
            idle.clear();
        }
    }
    // Connections are taken from the back, so the front holds the longest idle.
    while (!memory && !idle.empty() && static_cast<int64_t>(idle.size()) > maxIdle &&
           now - idle.front()->idleSince > surplusIdle) {
        drop.push_back(std::move(idle.front()));
        idle.erase(idle.begin());
        --openCount;
    }
    cv.notify_one();
    lock.unlock();
    drop.clear();
}

void Database::Impl::releaseIdle() {
    std::vector<std::unique_ptr<Conn>> drop;
    {
        std::lock_guard lock(mu);
        if (memory) return;
        auto now = std::chrono::steady_clock::now();
        while (!idle.empty() && static_cast<int64_t>(idle.size()) > maxIdle && now - idle.front()->idleSince > surplusIdle) {
            drop.push_back(std::move(idle.front()));
            idle.erase(idle.begin());
            --openCount;
        }
        // A session's page cache refills from the file (in the system's
        // cache) at its next statement; left idle, it only holds memory.
        for (auto& c : idle)
            if (now - c->idleSince >= std::chrono::seconds(5)) c->releaseCache();
    }
    if (!drop.empty()) cv.notify_all();
    drop.clear();
}

namespace {
class ProbeExecutor final : public Executor {
public:
    explicit ProbeExecutor(Database::Impl& impl) : impl_(impl) {}
    Dialect dialect() const override { return impl_.dialect; }
    void atomically(const std::function<void(Executor&)>&) override {
        throw Error("health checks run no transactions");
    }

protected:
    void withConn(const std::function<void(Conn&)>& fn) override {
        std::lock_guard lock(impl_.probeMu);
        for (bool reused = impl_.probeConn != nullptr;; reused = false) {
            if (!impl_.probeConn) {
                try {
                    impl_.probeConn = std::make_unique<Conn>(impl_.dialect, impl_.opener(), &impl_.logger,
                                                             impl_.writerLock());
                } catch (const soci::soci_error& e) {
                    throw Error(driverMessage(e));
                }
            }
            try {
                return fn(*impl_.probeConn);
            } catch (...) {
                impl_.probeConn.reset();
                if (!reused) throw;
            }
        }
    }

private:
    Database::Impl& impl_;
};
}  // namespace

Executor& probe(Database& db) {
    auto& impl = db.impl();
    // A second connection to an in-memory database would open another database.
    if (impl.memory) return db;
    std::call_once(impl.probeOnce, [&] { impl.probe = std::make_unique<ProbeExecutor>(impl); });
    return *impl.probe;
}

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    static std::atomic<uint64_t> next{0};
    impl_->serial = ++next;
    impl_->releaseHook = core::onHousekeeping([impl = impl_.get()] { impl->releaseIdle(); });
}

uint64_t handleSerial(Database& db) { return db.impl().serial; }
Database::~Database() = default;

Dialect Database::dialect() const { return impl_->dialect; }

void Database::setPoolLimits(int64_t maxIdle, int64_t maxOpen) {
    std::vector<std::unique_ptr<Conn>> drop;
    {
        std::lock_guard lock(impl_->mu);
        impl_->maxOpen = maxOpen;
        impl_->maxIdle = maxIdle < 0 ? 0 : maxIdle;
        if (maxOpen > 0 && impl_->maxIdle > maxOpen) impl_->maxIdle = maxOpen;
        if (impl_->memory) return;
        while (static_cast<int64_t>(impl_->idle.size()) > impl_->maxIdle) {
            drop.push_back(std::move(impl_->idle.back()));
            impl_->idle.pop_back();
            --impl_->openCount;
        }
    }
    impl_->cv.notify_all();
}

void Database::closeIdle() {
    std::vector<std::unique_ptr<Conn>> drop;
    std::lock_guard lock(impl_->mu);
    if (impl_->memory) return;
    impl_->openCount -= static_cast<int64_t>(impl_->idle.size());
    drop.swap(impl_->idle);
}

void Database::withConn(const std::function<void(Conn&)>& fn) {
    auto c = impl_->acquire();
    try {
        fn(*c);
    } catch (...) {
        bool broken = !c->alive();
        impl_->release(std::move(c), broken);
        throw;
    }
    impl_->release(std::move(c), false);
}

void Database::transaction(const std::function<void(Tx&)>& fn) {
    for (int attempt = 1;; ++attempt) {
        auto c = impl_->acquire();
        // Taken with the connection in hand, as single statements take it, so
        // that a writer never waits for a connection held by one waiting for it.
        WriterTurn::Lock writer;
        try {
            if (auto* turn = impl_->writerLock()) writer = turn->take();
            c->began();
            // SQLite takes the write lock up front: a deferred transaction that
            // reads and then writes can fail with a busy snapshot instead of
            // waiting, and the up-front lock is what "lock the rows read" needs.
            c->simple(impl_->dialect == Dialect::SQLite ? "BEGIN IMMEDIATE"
                      : impl_->dialect == Dialect::MySQL ? "START TRANSACTION"
                                                         : "BEGIN");
        } catch (...) {
            bool broken = !c->alive();
            impl_->release(std::move(c), broken);
            throw;
        }
        try {
            Tx tx(*c, impl_->dialect);
            fn(tx);
            // A victim whose function went on as if nothing happened.
            if (c->deadlocked()) throw Deadlock();
            c->simple("COMMIT");
        } catch (...) {
            // Only this transaction's own loss runs it again: a Deadlock from
            // another one that fn ran is fn's failure.
            const bool victim = c->deadlocked();
            try {
                if (c->inTransaction()) c->simple("ROLLBACK");
            } catch (...) {
            }
            bool broken = !c->alive();
            impl_->release(std::move(c), broken);
            if (victim && attempt < kDeadlockAttempts) continue;
            if (victim) throw Deadlock();
            throw;
        }
        impl_->release(std::move(c), false);
        return;
    }
}

void Database::withLock(std::string_view name, const std::function<void()>& fn) {
    if (impl_->dialect == Dialect::SQLite) return fn();
    Conn holder(impl_->dialect, impl_->opener(), &impl_->logger);
    Stmt st;
    // MySQL's lock names are server-wide and at most 64 characters: the
    // database's name is folded in so that two databases do not share one.
    if (impl_->dialect == Dialect::Postgres)
        st.append("SELECT '1' FROM (SELECT pg_advisory_lock(hashtext(?))) AS held", {Arg(std::string(name))});
    else
        st.append("SELECT GET_LOCK(CONCAT(?, MD5(DATABASE())), 86400)", {Arg(std::string(name) + ":")});
    std::string granted;
    std::function<void(const Row&)> read = [&](const Row& r) { granted = std::string(r.at(0).value_or("")); };
    holder.execute(st, 1, &read);
    if (granted != "1") throw Error("could not take the database lock " + std::string(name));
    // Closing the holder's session (also on a throw) releases the lock.
    fn();
}

void Database::atomically(const std::function<void(Executor&)>& fn) {
    transaction([&](Tx& tx) { fn(tx); });
}

void fetchPrepared(Executor& ex, const Stmt& st, size_t columns, const std::function<void(const Row&)>& onRow) {
    ex.withConn([&](Conn& c) { c.execute(st, columns, &onRow, true); });
}

void Database::ping() {
    withConn([](Conn& c) {
        Stmt st;
        st.append("SELECT 1");
        c.execute(st, 1, nullptr);
    });
}

// ---- Executor -----------------------------------------------------------------

int64_t Executor::run(const Stmt& st) {
    int64_t n = 0;
    withConn([&](Conn& c) { n = c.execute(st, 0, nullptr); });
    return n;
}

int64_t Executor::runPrepared(const Stmt& st) {
    int64_t n = 0;
    withConn([&](Conn& c) { n = c.execute(st, 0, nullptr, true); });
    return n;
}

void Tx::withConn(const std::function<void(Conn&)>& fn) {
    // A refused batch or a deadlock took the transaction with it (see
    // createBatch): what follows must not run on its own, outside any
    // transaction.
    if (conn_.deadlocked()) throw Deadlock();
    if (!conn_.inTransaction()) throw Error(kTransactionEnded);
    fn(conn_);
}

int64_t Executor::writeRows(const std::string& sql, size_t rows, size_t columns, const RowValues& values) {
    int64_t n = 0;
    withConn([&](Conn& c) { n = c.writeRows(sql, rows, columns, values); });
    return n;
}

int64_t Executor::copyIn(const std::string& sql, std::string_view data) {
    int64_t n = 0;
    withConn([&](Conn& c) { n = c.copyIn(sql, data); });
    return n;
}

void Executor::fetch(const Stmt& st, size_t columns, const std::function<void(const Row&)>& onRow) {
    withConn([&](Conn& c) { c.execute(st, columns, &onRow); });
}

std::string Executor::quote(std::string_view ident) const { return quoteIdent(dialect(), ident); }

std::string quoteIdent(Dialect d, std::string_view ident) {
    char q = d == Dialect::MySQL ? '`' : '"';
    std::string out(1, q);
    for (char c : ident) {
        if (c == q) out.push_back(q);
        out.push_back(c);
    }
    out.push_back(q);
    return out;
}

size_t Executor::paramLimit() const {
    switch (dialect()) {
        // SQLite takes 32766 (SQLITE_MAX_VARIABLE_NUMBER since 3.32), but it
        // compiles a statement of many rows into one program grown as it
        // parses: near that limit the parse alone costs more per row than
        // preparing a few smaller statements.
        case Dialect::SQLite: return 4096;
        case Dialect::Postgres: return 65535;
        case Dialect::MySQL: return 65535;
    }
    return 999;
}

int64_t Executor::insertIgnoreCount(const Stmt& st, size_t rows) {
    int64_t n = 0;
    withConn([&](Conn& c) {
        n = c.execute(st, 0, nullptr);
        if (c.dialect() != Dialect::MySQL) return;
        // Found-rows semantics count a skipped duplicate as affected; the
        // statement's info line tells them apart.
        if (auto info = c.mysqlInfo()) {
            long long rec = 0, dup = 0, warn = 0;
            if (std::sscanf(info->c_str(), "Records: %lld Duplicates: %lld Warnings: %lld", &rec, &dup, &warn) >= 2)
                n = rec - dup;
            return;
        }
        (void)rows;
    });
    return n;
}

void Executor::noteNotFound(const Stmt& st) {
    withConn([&](Conn& c) { c.logger().trace(std::chrono::steady_clock::now(), st.sql, 0, "record not found"); });
}

}  // namespace dv::db
