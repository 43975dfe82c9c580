#pragma once
// The database handle, transactions and the query builder. See core/db/db.h.
#include <bit>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/db/record.h"
#include "core/db/value.h"
#include "core/error.h"
#include "toolkit/time.h"

namespace dv::config {
struct Database;
}

namespace dv::db {

enum class Dialect { SQLite, Postgres, MySQL };

// "record not found": a read of one row that found no live row.
class RecordNotFound : public Error {
public:
    RecordNotFound() : Error("record not found") {}
};
inline constexpr const char* kMissingWhere = "WHERE conditions required";
// A statement of a transaction that a refused statement already ended.
inline constexpr const char* kTransactionEnded = "transaction already rolled back";

// A deadlock victim (PostgreSQL 40P01, MySQL and MariaDB 1213): the database
// rolled the victim's whole transaction back. Database::transaction runs its
// function again; this escapes once every attempt lost, or from a statement
// outside a transaction, with a plain text (the driver's is in the SQL log).
class Deadlock : public Error {
public:
    Deadlock() : Error("操作冲突，请重试") {}
};
// Attempts of one transaction, the first included, while it is the victim.
inline constexpr int kDeadlockAttempts = 3;

// One result row: every cell as text (NULL is nullopt); typed reading is done
// by the record declarations.
class Row {
public:
    Row(const std::string* cells, const bool* nulls, size_t n) : cells_(cells), nulls_(nulls), n_(n) {}
    size_t size() const { return n_; }
    std::optional<std::string_view> at(size_t i) const {
        if (nulls_[i]) return std::nullopt;
        return std::string_view(cells_[i]);
    }

private:
    const std::string* cells_;
    const bool* nulls_;
    size_t n_;
};

// A row of every column of T's table, in declared order, as a record.
template <Declared T>
T recordFrom(const Row& r) {
    const auto& cols = T::table().columns();
    T rec{};
    for (size_t i = 0; i < cols.size(); ++i) cols[i].read(rec, r.at(i));
    return rec;
}

class Conn;  // one pooled connection (core/db/database.cpp)
template <class T>
class Query;
struct PageInfo;
template <class T>
struct PageResult;

// What the handle and a transaction have in common: statements, record
// helpers and queries. Every call blocks; run them on worker threads.
class Executor {
public:
    virtual ~Executor() = default;
    virtual Dialect dialect() const = 0;

    // ---- raw SQL with "?" placeholders (a vector argument expands for IN ?)
    template <class... A>
    int64_t exec(std::string_view sql, A&&... args) {
        Stmt st;
        st.append(sql, {Arg(std::forward<A>(args))...});
        return run(st);
    }
    // Typed rows: raw<int64_t, std::string>("SELECT id, name FROM ...", args...).
    template <class... Ts, class... A>
    std::vector<std::tuple<Ts...>> raw(std::string_view sql, A&&... args) {
        Stmt st;
        st.append(sql, {Arg(std::forward<A>(args))...});
        std::vector<std::tuple<Ts...>> out;
        fetch(st, sizeof...(Ts), [&](const Row& r) {
            std::tuple<Ts...> t;
            readTuple(t, r, std::index_sequence_for<Ts...>{});
            out.push_back(std::move(t));
        });
        return out;
    }

    // ---- records
    template <Declared T>
    Query<T> query();

    // Inserts; stamps created_at/updated_at when 0, gives a zero single ID
    // key a new snowflake ID, and fills zero members that have a column
    // default with that default (booleans keep what was written).
    template <Declared T>
    bool create(T& rec);
    // Multi-row insert (COPY on PostgreSQL), split to fit the limits; atomic.
    // Inside a transaction a refused batch ends it on SQLite, as a refused
    // statement does on PostgreSQL: let its error end the transaction (a
    // later statement of it throws kTransactionEnded).
    template <Declared T>
    void createBatch(std::vector<T>& recs);
    // Inserts the rows whose unique keys are free; returns how many it inserted.
    template <Declared T>
    int64_t insertOrIgnore(T& rec);
    template <Declared T>
    int64_t insertOrIgnore(std::vector<T>& recs);
    // Inserts, or on a conflict of `conflict` (columns of a unique key or the
    // primary key) updates `update` (default: every column but the key,
    // created_* and deleted_at).
    template <Declared T>
    void upsert(T& rec, std::vector<std::string> conflict = {}, std::vector<std::string> update = {});

    // Updates the row of rec's primary key with rec's non-zero members (live
    // rows only; updated_at stamped). Returns the rows matched.
    template <Declared T>
    int64_t update(const T& rec);
    // Updates the named columns, zero or not.
    template <Declared T>
    int64_t updateColumns(const T& rec, const std::vector<std::string>& columns);
    // Updates every column but the key, deleted_at and the named ones.
    template <Declared T>
    int64_t updateExcept(const T& rec, const std::vector<std::string>& columns);

    template <Declared T>
    T getById(int64_t id);  // throws RecordNotFound
    template <Declared T>
    std::optional<T> findById(int64_t id);
    template <Declared T>
    std::vector<T> getByIds(const std::vector<int64_t>& ids);
    // Soft delete (deleted_at = now) for tables with MODEL, else DELETE.
    template <Declared T>
    int64_t deleteByIds(const std::vector<int64_t>& ids);
    // Inside a transaction: reads the live row and locks it until the end of
    // the transaction (FOR UPDATE; SQLite transactions hold the write lock
    // from their start). Throws RecordNotFound.
    template <Declared T>
    T lockById(int64_t id);
    // lockById for several rows, the live ones of `ids`, locked in id order:
    // two transactions that lock rows of one table this way never wait on
    // each other in a cycle. Returns the rows found, in id order.
    template <Declared T>
    std::vector<T> lockByIds(std::vector<int64_t> ids);

    // ---- building blocks
    int64_t run(const Stmt& st);  // affected (matched) rows
    // run(), for a text that comes back many times: kept prepared on the
    // connection and run again there with new values (see prepared.h).
    int64_t runPrepared(const Stmt& st);
    // Fills one row's values (`columns` of them), each with a scratch text
    // of its own for a value that must be made.
    using RowValues = std::function<void(size_t row, ValueView* values, std::string* scratch)>;
    // SQLite only: `sql` is one row's insert of `columns` parameters; rows 0
    // to `rows` - 1 of `values` are inserted by it, each value bound where it
    // lies (see Conn::writeRows).
    int64_t writeRows(const std::string& sql, size_t rows, size_t columns, const RowValues& values);
    // PostgreSQL only: "COPY ... FROM STDIN" with `data` in COPY's text
    // format; returns the rows copied.
    int64_t copyIn(const std::string& sql, std::string_view data);
    void fetch(const Stmt& st, size_t columns, const std::function<void(const Row&)>& onRow);
    std::string quote(std::string_view ident) const;
    // Largest number of bound parameters one statement may carry.
    size_t paramLimit() const;
    // Runs fn in a transaction (the current one inside a transaction).
    virtual void atomically(const std::function<void(Executor&)>& fn) = 0;
    // Runs an insert-or-ignore; returns the rows it inserted.
    int64_t insertIgnoreCount(const Stmt& st, size_t rows);
    // A read of one row found none: an error entry of the SQL log.
    void noteNotFound(const Stmt& st);

protected:
    virtual void withConn(const std::function<void(Conn&)>& fn) = 0;
    friend void fetchPrepared(Executor& ex, const Stmt& st, size_t columns, const std::function<void(const Row&)>& onRow);

private:
    template <class Tup, size_t... I>
    static void readTuple(Tup& t, const Row& r, std::index_sequence<I...>) {
        (detail::Field<std::tuple_element_t<I, Tup>>::fromText(std::get<I>(t), r.at(I)), ...);
    }
    template <Declared T>
    void prepareInsert(T& rec);
    template <Declared T>
    Stmt insertStmt(std::vector<T>& recs, size_t from, size_t to, size_t textRows = 0);
    // "INSERT INTO t (the written columns) VALUES ", with `insert` in place
    // of "INSERT INTO".
    template <Declared T>
    std::string insertHead(std::string_view insert = "INSERT INTO");
    template <Declared T>
    void copyRecords(std::vector<T>& recs);
    template <Declared T>
    int64_t updateWith(const T& rec, const std::function<bool(const Column<T>&)>& pick, bool needWork);
};

class Tx;

// The process-wide handle: a pool of connections. Safe for concurrent use.
class Database : public Executor {
public:
    struct Impl;
    explicit Database(std::unique_ptr<Impl> impl);
    ~Database() override;

    Dialect dialect() const override;
    // Pool limits: at most maxOpen connections (<= 0: unlimited) and maxIdle
    // kept idle (<= 0: none). An in-memory SQLite database keeps its one
    // connection whatever the limits.
    void setPoolLimits(int64_t maxIdle, int64_t maxOpen);
    // Closes idle connections; later calls open new ones.
    void closeIdle();
    // Commits when fn returns, rolls back when it throws (and rethrows). A
    // deadlock victim runs fn again from the start, kDeadlockAttempts times
    // at most; what that asks of fn is in core/db/db.h.
    void transaction(const std::function<void(Tx&)>& fn);
    void atomically(const std::function<void(Executor&)>& fn) override;
    // A round trip on one connection.
    void ping();
    // Runs fn while this process holds the database's own lock `name` (an
    // advisory lock on PostgreSQL, GET_LOCK on MySQL and MariaDB), taken on a
    // session of its own outside the pool, so fn still has the whole pool;
    // another process asking for the same name waits until fn is done.
    // SQLite takes none: its file lock already lets one writer in at a time.
    void withLock(std::string_view name, const std::function<void()>& fn);

    Impl& impl() { return *impl_; }

protected:
    void withConn(const std::function<void(Conn&)>& fn) override;

private:
    std::unique_ptr<Impl> impl_;
};

// A transaction on one connection; only valid inside Database::transaction.
class Tx : public Executor {
public:
    Tx(Conn& c, Dialect d) : conn_(c), dialect_(d) {}
    Dialect dialect() const override { return dialect_; }
    void atomically(const std::function<void(Executor&)>& fn) override { fn(*this); }

protected:
    void withConn(const std::function<void(Conn&)>& fn) override;

private:
    Conn& conn_;
    Dialect dialect_;
};

// ---- query builder -------------------------------------------------------

// Dialect spellings for raw SQL: LEAST/GREATEST of two values (MIN/MAX on
// SQLite) and a boolean literal. Prefer binding booleans as parameters.
const char* leastFn(Dialect d);
const char* greatestFn(Dialect d);
const char* boolLiteral(Dialect d, bool v);
// Whether an UPDATE can answer the rows it wrote (RETURNING): PostgreSQL and
// SQLite; MySQL and MariaDB cannot.
inline bool canReturnUpdated(Dialect d) { return d != Dialect::MySQL; }

// Escapes %, _ and the escape character for a LIKE pattern.
std::string escapeLike(std::string_view text);
std::string likeEscapeClause(Dialect d);
// LIMIT / OFFSET text for the dialect ("" when neither is set).
std::string limitClause(Dialect d, std::optional<int64_t> limit, std::optional<int64_t> offset);

template <class T>
class Query {
public:
    explicit Query(Executor& ex) : ex_(&ex) {}

    // A condition with "?" parameters, ANDed to the previous ones.
    template <class... A>
    Query& where(std::string_view cond, A&&... args) {
        return add(false, cond, {Arg(std::forward<A>(args))...});
    }
    // ORed to the conditions before it: where(a).orWhere(b) is "a OR b"; the
    // live-row condition applies to the whole.
    template <class... A>
    Query& orWhere(std::string_view cond, A&&... args) {
        return add(true, cond, {Arg(std::forward<A>(args))...});
    }
    // column = value; a bare column name is quoted and qualified.
    Query& whereEq(std::string_view column, Arg value) {
        return add(false, column_(column) + " = ?", {std::move(value)});
    }
    // column IN (list); an empty list matches nothing.
    Query& whereIn(std::string_view column, Arg list) {
        return add(false, column_(column) + " IN ?", {std::move(list)});
    }
    // Substring match: column LIKE %text% with the text's wildcards escaped.
    Query& whereLike(std::string_view column, std::string_view text) {
        return add(false, column_(column) + " LIKE ?" + likeEscapeClause(ex_->dialect()),
                   {Arg("%" + escapeLike(text) + "%")});
    }
    Query& alias(std::string a) {
        alias_ = std::move(a);
        return *this;
    }
    // A raw JOIN clause; joined tables state their own deleted_at = 0.
    Query& join(std::string clause) {
        joins_ += " " + clause;
        return *this;
    }
    Query& orderBy(std::string clause) {
        order_ = std::move(clause);
        return *this;
    }
    Query& groupBy(std::string clause) {
        group_ = std::move(clause);
        return *this;
    }
    Query& limit(int64_t n) {
        limit_ = n;
        return *this;
    }
    Query& offset(int64_t n) {
        offset_ = n;
        return *this;
    }
    // Also sees (and touches) soft-deleted rows; remove() deletes for real.
    Query& unscoped() {
        unscoped_ = true;
        return *this;
    }
    // update() leaves updated_at as it is: for writes that are not an edit
    // of the row, such as storing a re-made password hash.
    Query& unstamped() {
        unstamped_ = true;
        return *this;
    }
    // Locks the selected rows until the end of the transaction.
    Query& forUpdate() {
        forUpdate_ = true;
        return *this;
    }

    std::vector<T> all() const {
        std::vector<T> out;
        const auto& cols = T::table().columns();
        ex_->fetch(selectStmt(), cols.size(), [&](const Row& r) { out.push_back(recordFrom<T>(r)); });
        return out;
    }
    std::optional<T> find() const {
        Query q = *this;
        q.limit_ = 1;
        auto rows = q.all();
        if (rows.empty()) return std::nullopt;
        return std::move(rows.front());
    }
    // The first row; throws RecordNotFound.
    T first() const;
    int64_t count() const {
        Stmt st;
        st.append("SELECT COUNT(*) FROM ");
        from(st);
        whereClause(st);
        int64_t n = 0;
        ex_->fetch(st, 1, [&](const Row& r) { detail::Field<int64_t>::fromText(n, r.at(0)); });
        return n;
    }
    bool exists() const { return count() > 0; }
    // Values of one column (a bare name is qualified), in query order.
    template <class V>
    std::vector<V> pluck(std::string_view column) const {
        std::vector<V> out;
        ex_->fetch(selectStmt(column_(column)), 1, [&](const Row& r) {
            V v{};
            detail::Field<V>::fromText(v, r.at(0));
            out.push_back(std::move(v));
        });
        return out;
    }

    // Typed rows of a projection over this query's table, joins and
    // conditions (live rows only): select<int64_t, int64_t>("status, COUNT(*)").
    template <class... Ts>
    std::vector<std::tuple<Ts...>> select(const std::string& list) const {
        std::vector<std::tuple<Ts...>> out;
        ex_->fetch(selectStmt(list), sizeof...(Ts), [&](const Row& r) {
            std::tuple<Ts...> t;
            readRow(t, r, std::index_sequence_for<Ts...>{});
            out.push_back(std::move(t));
        });
        return out;
    }

    // Updates the matched live rows: {{"status", 2}, {"used", db::expr("used + ?", n)}}.
    // updated_at is stamped unless set here or unstamped(). Returns the rows matched (also
    // those whose values did not change). Refuses to run without conditions.
    int64_t update(const std::vector<std::pair<std::string, Arg>>& set) const {
        Stmt st;
        if (!updateStmt(set, st)) return count();  // nothing to write: the rows it would match
        return ex_->run(st);
    }
    // update(), for a text that comes back many times a second: kept
    // prepared on the connection (see runPrepared).
    int64_t updatePrepared(const std::vector<std::pair<std::string, Arg>>& set) const {
        Stmt st;
        if (!updateStmt(set, st)) return count();
        return ex_->runPrepared(st);
    }
    // update(), answering the updated rows as the statement left them, in the
    // same round trip (UPDATE ... RETURNING). PostgreSQL and SQLite only
    // (see canReturnUpdated); `set` must name at least one column.
    std::vector<T> updateReturning(const std::vector<std::pair<std::string, Arg>>& set) const {
        if (!canReturnUpdated(ex_->dialect())) throw Error("UPDATE ... RETURNING is not available on this database");
        Stmt st;
        if (!updateStmt(set, st)) throw Error("updateReturning needs a column to set");
        const auto& cols = T::table().columns();
        st.append(" RETURNING ");
        bool first = true;
        for (const auto& c : cols) {
            if (!first) st.append(", ");
            first = false;
            if (c.isVirtual())
                st.append(std::string(c.opt.expr) + " AS " + ex_->quote(c.name));
            else
                st.append(ex_->quote(c.name));
        }
        std::vector<T> out;
        ex_->fetch(st, cols.size(), [&](const Row& r) { out.push_back(recordFrom<T>(r)); });
        return out;
    }
    // Deletes the matched rows: a soft delete on tables with MODEL (only
    // deleted_at changes), a real DELETE otherwise or when unscoped.
    int64_t remove() const { return remove(toolkit::getNowUnixMilli()); }
    int64_t remove(int64_t stamp) const {
        if (conds_.empty()) throw Error(kMissingWhere);
        plainTable();
        const auto& t = T::table();
        Stmt st;
        if (t.softDelete() && !unscoped_) {
            st.append("UPDATE " + ex_->quote(t.name()) + " SET " + ex_->quote("deleted_at") + " = ");
            st.bind(Value(stamp));
        } else {
            st.append("DELETE FROM " + ex_->quote(t.name()));
        }
        whereClause(st, t.name());
        return ex_->run(st);
    }

    PageResult<T> page(const PageInfo& info) const;

    // The SELECT this query runs (for logging or composing).
    Stmt selectStmt(const std::string& list = {}) const {
        const auto& t = T::table();
        Stmt st;
        st.append("SELECT ");
        if (!list.empty()) {
            st.append(list);
        } else {
            bool first = true;
            std::string q = qualifier();
            for (const auto& c : t.columns()) {
                if (!first) st.append(", ");
                first = false;
                if (c.isVirtual())
                    st.append(std::string(c.opt.expr) + " AS " + ex_->quote(c.name));
                else
                    st.append(q + "." + ex_->quote(c.name));
            }
        }
        st.append(" FROM ");
        from(st);
        whereClause(st);
        if (!group_.empty()) st.append(" GROUP BY " + group_);
        if (!order_.empty()) st.append(" ORDER BY " + order_);
        st.append(limitClause(ex_->dialect(), limit_, offset_));
        if (forUpdate_ && ex_->dialect() != Dialect::SQLite) st.append(" FOR UPDATE");
        return st;
    }

private:
    struct Cond {
        bool isOr;
        Stmt st;
    };

    template <class Tup, size_t... I>
    static void readRow(Tup& t, const Row& r, std::index_sequence<I...>) {
        (detail::Field<std::tuple_element_t<I, Tup>>::fromText(std::get<I>(t), r.at(I)), ...);
    }
    // The UPDATE of update() into `st`; false when there is nothing to write.
    bool updateStmt(const std::vector<std::pair<std::string, Arg>>& set, Stmt& st) const {
        if (conds_.empty()) throw Error(kMissingWhere);
        plainTable();
        const auto& t = T::table();
        st.append("UPDATE " + ex_->quote(t.name()) + " SET ");
        bool first = true, stamped = false;
        for (const auto& [col, v] : set) {
            if (!first) st.append(", ");
            first = false;
            if (col == "updated_at") stamped = true;
            st.append(ex_->quote(col) + " = ");
            const Column<T>* c = t.find(col);
            const Value* text = std::get_if<Value>(&v.a);
            if (c && c->opt.clip && c->opt.size > 0 && text && std::holds_alternative<std::string>(text->v)) {
                // Cut as a record write would cut it.
                std::string scratch;
                st.bind(Value(toolkit::clipUtf8(std::get<std::string>(text->v), static_cast<size_t>(c->opt.size), scratch)));
            } else {
                st.bind(v);
            }
        }
        if (!stamped && !unstamped_ && t.find("updated_at")) {
            st.append((first ? "" : ", ") + ex_->quote("updated_at") + " = ");
            st.bind(Value(toolkit::getNowUnixMilli()));
            first = false;
        }
        if (first) return false;
        whereClause(st, /*qualifyWith*/ t.name());
        return true;
    }
    // Updates and deletes name the table itself: no alias, no joins.
    void plainTable() const {
        if (!alias_.empty() || !joins_.empty())
            throw Error("update and delete take neither an alias nor joins; use exec() for those");
    }

    Query& add(bool isOr, std::string_view cond, std::vector<Arg> args) {
        Cond c{isOr, {}};
        c.st.append(cond, args);
        conds_.push_back(std::move(c));
        return *this;
    }
    std::string qualifier() const { return ex_->quote(alias_.empty() ? T::table().name() : alias_); }
    std::string column_(std::string_view column) const {
        if (column.find_first_of(".( `\"") != std::string_view::npos) return std::string(column);
        return qualifier() + "." + ex_->quote(column);
    }
    void from(Stmt& st) const {
        st.append(ex_->quote(T::table().name()));
        if (!alias_.empty()) st.append(" " + ex_->quote(alias_));
        st.append(joins_);
    }
    void whereClause(Stmt& st, const std::string& qualifyWith = {}) const {
        bool live = T::table().softDelete() && !unscoped_;
        if (conds_.empty() && !live) return;
        st.append(" WHERE ");
        if (!conds_.empty()) {
            st.append("(");
            for (size_t i = 0; i < conds_.size(); ++i) {
                if (i) st.append(conds_[i].isOr ? " OR " : " AND ");
                st.append("(");
                st.sql += conds_[i].st.sql;
                st.params.insert(st.params.end(), conds_[i].st.params.begin(), conds_[i].st.params.end());
                st.append(")");
            }
            st.append(")");
            if (live) st.append(" AND ");
        }
        if (live) {
            std::string q = qualifyWith.empty() ? qualifier() : ex_->quote(qualifyWith);
            st.append(q + "." + ex_->quote("deleted_at") + " = 0");
        }
    }

    Executor* ex_;
    std::vector<Cond> conds_;
    std::string alias_;
    std::string joins_;
    std::string order_;
    std::string group_;
    std::optional<int64_t> limit_;
    std::optional<int64_t> offset_;
    bool unscoped_ = false;
    bool unstamped_ = false;
    bool forUpdate_ = false;
};

template <class T>
T Query<T>::first() const {
    auto r = find();
    if (!r) {
        ex_->noteNotFound(selectStmt());
        throw RecordNotFound();
    }
    return std::move(*r);
}


// ---- Executor templates -----------------------------------------------------

int64_t GetId();

template <Declared T>
Query<T> Executor::query() {
    return Query<T>(*this);
}

namespace detail {
// A column that an insert fills in when its member is zero, and how.
template <class T>
struct InsertFill {
    enum Kind { Stamp, NewId, Default } kind;
    const Column<T>* column;
};
// T's columns that an insert may fill, in column order, worked out once.
template <Declared T>
const std::vector<InsertFill<T>>& insertFills() {
    static const std::vector<InsertFill<T>> fills = [] {
        const auto& t = T::table();
        const auto pk = t.primaryKey();
        std::vector<InsertFill<T>> out;
        for (const auto& c : t.columns()) {
            if (c.isVirtual()) continue;
            if ((c.name == "created_at" || c.name == "updated_at") && c.type != Type::String)
                out.push_back({InsertFill<T>::Stamp, &c});
            else if (pk.size() == 1 && pk[0] == &c && c.type == Type::Id)
                out.push_back({InsertFill<T>::NewId, &c});
            else if (c.insertDefault)
                out.push_back({InsertFill<T>::Default, &c});
        }
        return out;
    }();
    return fills;
}
}  // namespace detail

template <Declared T>
void Executor::prepareInsert(T& rec) {
    int64_t now = 0;
    for (const auto& [kind, c] : detail::insertFills<T>()) {
        if (!c->isZero(rec)) continue;
        switch (kind) {
            case detail::InsertFill<T>::Stamp:
                if (now == 0) now = toolkit::getNowUnixMilli();
                c->set(rec, Value(now));
                break;
            case detail::InsertFill<T>::NewId:
                c->set(rec, Value(GetId()));
                break;
            case detail::InsertFill<T>::Default:
                c->set(rec, *c->insertDefault);
                break;
        }
    }
}

template <Declared T>
std::string Executor::insertHead(std::string_view insert) {
    const auto& t = T::table();
    std::string head(insert);
    head += " " + quote(t.name()) + " (";
    bool first = true;
    for (const auto& c : t.columns()) {
        if (c.isVirtual()) continue;
        if (!first) head += ", ";
        first = false;
        head += quote(c.name);
    }
    head += ") VALUES ";
    return head;
}

// The text has room for `textRows` rows (0: all of them); the values are of
// every row from `from` to `to`.
template <Declared T>
Stmt Executor::insertStmt(std::vector<T>& recs, size_t from, size_t to, size_t textRows) {
    const auto& t = T::table();
    const size_t rows = textRows ? textRows : to - from;
    Stmt st;
    st.params.reserve((to - from) * t.columns().size());
    st.sql = insertHead<T>();
    for (size_t i = from; i < to; ++i) {
        const bool text = i - from < rows;
        if (text && i > from) st.append(", ");
        if (text) st.append("(");
        bool f = true;
        for (const auto& c : t.columns()) {
            if (c.isVirtual()) continue;
            if (text && !f) st.append(", ");
            f = false;
            if (text)
                st.bind(c.get(recs[i]));
            else
                st.params.push_back(c.get(recs[i]));
        }
        if (text) st.append(")");
    }
    return st;
}

namespace detail {
// A batch of this many rows or more goes to PostgreSQL by COPY, which takes
// a round trip more than a statement: a few rows go as one statement.
inline constexpr size_t kCopyRows = 8;
// Appends a value as COPY's text format spells it, in the same text that
// binding it as a parameter sends (so the server stores the same).
void appendCopyField(std::string& out, const Value& v);

template <class T>
size_t rowsPerStatement(const Executor& ex) {
    size_t cols = 0;
    for (const auto& c : T::table().columns())
        if (!c.isVirtual()) ++cols;
    return std::max<size_t>(1, std::min<size_t>(1000, ex.paramLimit() / std::max<size_t>(1, cols)));
}
std::string upsertClause(Dialect d, const std::vector<std::string>& conflict, const std::vector<std::string>& update,
                         const std::function<std::string(std::string_view)>& quote);
std::string ignoreClause(Dialect d, const std::vector<std::string>& pk,
                         const std::function<std::string(std::string_view)>& quote);
}  // namespace detail

template <Declared T>
bool Executor::create(T& rec) {
    prepareInsert(rec);
    std::vector<T> one{rec};
    run(insertStmt(one, 0, 1));
    return true;
}

template <Declared T>
void Executor::copyRecords(std::vector<T>& recs) {
    const auto& cols = T::table().columns();
    std::string sql = "COPY " + quote(T::table().name()) + " (";
    bool first = true;
    for (const auto& c : cols) {
        if (c.isVirtual()) continue;
        if (!first) sql += ", ";
        first = false;
        sql += quote(c.name);
    }
    sql += ") FROM STDIN";
    std::string data;
    data.reserve(recs.size() * cols.size() * 8);
    for (const auto& r : recs) {
        bool f = true;
        for (const auto& c : cols) {
            if (c.isVirtual()) continue;
            if (!f) data.push_back('\t');
            f = false;
            detail::appendCopyField(data, c.get(r));
        }
        data.push_back('\n');
    }
    copyIn(sql, data);
}

template <Declared T>
void Executor::createBatch(std::vector<T>& recs) {
    if (recs.empty()) return;
    for (auto& r : recs) prepareInsert(r);
    // PostgreSQL takes a batch by COPY: no statement to parse and plan, no
    // parameter bound one by one; one statement, so atomic as it is.
    if (dialect() == Dialect::Postgres && recs.size() >= detail::kCopyRows) return copyRecords(recs);
    // SQLite: the rows bound straight from the records through the
    // library, in kept multi-row statements of one transaction (SOCI copies
    // and converts each of thousands of parameters on every run). A refused
    // row takes the whole transaction back (OR ROLLBACK) rather than only
    // its statement, so SQLite keeps no copy of every page the statement
    // changes to undo it by (4,000 instructions a call log).
    if (dialect() == Dialect::SQLite) {
        std::vector<const Column<T>*> cols;
        std::string sql = insertHead<T>("INSERT OR ROLLBACK INTO") + "(";
        for (const auto& c : T::table().columns()) {
            if (c.isVirtual()) continue;
            sql += cols.empty() ? "?" : ", ?";
            cols.push_back(&c);
        }
        sql += ")";
        const RowValues values = [&](size_t row, ValueView* out, std::string* scratch) {
            for (size_t i = 0; i < cols.size(); ++i) out[i] = cols[i]->view(recs[row], scratch[i]);
        };
        if (recs.size() == 1)
            writeRows(sql, 1, cols.size(), values);
        else
            atomically([&](Executor& ex) { ex.writeRows(sql, recs.size(), cols.size(), values); });
        return;
    }
    size_t per = detail::rowsPerStatement<T>(*this);
    auto body = [&](Executor& ex) {
        // Full chunks share one text, and a shorter tail goes in chunks of
        // powers of two: every text comes back, so each is prepared once on
        // its connection and then runs again with the next rows' values.
        for (size_t i = 0, n = 0; i < recs.size(); i += n) {
            n = std::min(per, recs.size() - i);
            if (n < per) n = std::bit_floor(n);
            ex.runPrepared(insertStmt(recs, i, i + n));
        }
    };
    const bool oneStatement = recs.size() == per || (recs.size() < per && std::has_single_bit(recs.size()));
    if (!oneStatement)
        atomically(body);
    else
        body(*this);
}

template <Declared T>
int64_t Executor::insertOrIgnore(T& rec) {
    std::vector<T> one{rec};
    int64_t n = insertOrIgnore(one);
    rec = std::move(one.front());
    return n;
}

template <Declared T>
int64_t Executor::insertOrIgnore(std::vector<T>& recs) {
    if (recs.empty()) return 0;
    for (auto& r : recs) prepareInsert(r);
    std::vector<std::string> pk;
    for (auto* c : T::table().primaryKey()) pk.push_back(c->name);
    if (pk.empty()) pk.push_back(T::table().columns().front().name);
    size_t per = detail::rowsPerStatement<T>(*this);
    int64_t total = 0;
    auto q = [this](std::string_view s) { return quote(s); };
    auto body = [&](Executor& ex) {
        for (size_t i = 0; i < recs.size(); i += per) {
            size_t to = std::min(recs.size(), i + per);
            Stmt st;
            if (dialect() == Dialect::MySQL && to - i == 1) {
                // MySQL reports "Records: N  Duplicates: D" only for several
                // rows; the row twice over counts as 2/1 inserted, 2/2 not.
                std::vector<T> twice{recs[i], recs[i]};
                st = insertStmt(twice, 0, 2);
            } else {
                st = insertStmt(recs, i, to);
            }
            st.append(detail::ignoreClause(dialect(), pk, q));
            total += ex.insertIgnoreCount(st, to - i);
        }
    };
    if (recs.size() > per)
        atomically(body);
    else
        body(*this);
    return total;
}

template <Declared T>
void Executor::upsert(T& rec, std::vector<std::string> conflict, std::vector<std::string> update) {
    const auto& t = T::table();
    prepareInsert(rec);
    if (conflict.empty())
        for (auto* c : t.primaryKey()) conflict.push_back(c->name);
    if (update.empty()) {
        for (const auto& c : t.columns()) {
            if (c.isVirtual() || c.opt.primaryKey || c.name == "deleted_at" || c.name.rfind("created_", 0) == 0)
                continue;
            if (std::find(conflict.begin(), conflict.end(), c.name) != conflict.end()) continue;
            update.push_back(c.name);
        }
    }
    std::vector<T> one{rec};
    Stmt st = insertStmt(one, 0, 1);
    auto q = [this](std::string_view s) { return quote(s); };
    if (update.empty())
        st.append(detail::ignoreClause(dialect(), conflict, q));
    else
        st.append(detail::upsertClause(dialect(), conflict, update, q));
    run(st);
}

template <Declared T>
int64_t Executor::updateWith(const T& rec, const std::function<bool(const Column<T>&)>& pick, bool needWork) {
    const auto& t = T::table();
    auto pk = t.primaryKey();
    Query<T> q(*this);
    for (auto* k : pk) {
        if (k->isZero(rec)) throw Error(kMissingWhere);
        q.whereEq(k->name, k->get(rec));
    }
    if (pk.empty()) throw Error(kMissingWhere);
    std::vector<std::pair<std::string, Arg>> set;
    for (const auto& c : t.columns()) {
        if (c.isVirtual() || c.opt.primaryKey || c.name == "deleted_at" || c.name == "updated_at") continue;
        if (pick(c)) set.emplace_back(c.name, c.get(rec));
    }
    if (set.empty() && needWork) return 0;
    return q.update(set);
}

template <Declared T>
int64_t Executor::update(const T& rec) {
    return updateWith<T>(rec, [&](const Column<T>& c) { return !c.isZero(rec); }, false);
}

template <Declared T>
int64_t Executor::updateColumns(const T& rec, const std::vector<std::string>& columns) {
    return updateWith<T>(
        rec, [&](const Column<T>& c) { return std::find(columns.begin(), columns.end(), c.name) != columns.end(); },
        false);
}

template <Declared T>
int64_t Executor::updateExcept(const T& rec, const std::vector<std::string>& columns) {
    return updateWith<T>(
        rec, [&](const Column<T>& c) { return std::find(columns.begin(), columns.end(), c.name) == columns.end(); },
        false);
}

namespace detail {
template <Declared T>
const Column<T>& idColumn() {
    auto pk = T::table().primaryKey();
    if (pk.size() != 1) throw Error("table " + T::table().name() + " has no single primary key");
    return *pk[0];
}
}  // namespace detail

template <Declared T>
std::optional<T> Executor::findById(int64_t id) {
    return query<T>().whereEq(detail::idColumn<T>().name, id).orderBy(quote(detail::idColumn<T>().name)).find();
}

template <Declared T>
T Executor::getById(int64_t id) {
    auto q = query<T>().whereEq(detail::idColumn<T>().name, id);
    auto r = q.find();
    if (!r) {
        noteNotFound(q.selectStmt());
        throw RecordNotFound();
    }
    return std::move(*r);
}

template <Declared T>
T Executor::lockById(int64_t id) {
    auto q = query<T>().whereEq(detail::idColumn<T>().name, id).forUpdate();
    auto r = q.find();
    if (!r) {
        noteNotFound(q.selectStmt());
        throw RecordNotFound();
    }
    return std::move(*r);
}

namespace detail {
inline constexpr size_t kInChunk = 1000;
}

template <Declared T>
std::vector<T> Executor::lockByIds(std::vector<int64_t> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<T> out;
    const auto& key = detail::idColumn<T>().name;
    for (size_t i = 0; i < ids.size(); i += detail::kInChunk) {
        std::vector<int64_t> part(ids.begin() + i, ids.begin() + std::min(ids.size(), i + detail::kInChunk));
        auto rows = query<T>().whereIn(key, part).orderBy(quote(key)).forUpdate().all();
        for (auto& r : rows) out.push_back(std::move(r));
    }
    return out;
}

template <Declared T>
std::vector<T> Executor::getByIds(const std::vector<int64_t>& ids) {
    std::vector<T> out;
    const auto& key = detail::idColumn<T>().name;
    for (size_t i = 0; i < ids.size(); i += detail::kInChunk) {
        std::vector<int64_t> part(ids.begin() + i, ids.begin() + std::min(ids.size(), i + detail::kInChunk));
        auto rows = query<T>().whereIn(key, part).orderBy(quote(key)).all();
        for (auto& r : rows) out.push_back(std::move(r));
    }
    return out;
}

template <Declared T>
int64_t Executor::deleteByIds(const std::vector<int64_t>& ids) {
    if (ids.empty()) return 0;  // "id IN ()" matches nothing
    const auto& key = detail::idColumn<T>().name;
    int64_t stamp = toolkit::getNowUnixMilli(), total = 0;
    auto body = [&](Executor& ex) {
        for (size_t i = 0; i < ids.size(); i += detail::kInChunk) {
            std::vector<int64_t> part(ids.begin() + i, ids.begin() + std::min(ids.size(), i + detail::kInChunk));
            total += ex.query<T>().whereIn(key, part).remove(stamp);
        }
    };
    if (ids.size() > detail::kInChunk)
        atomically(body);
    else
        body(*this);
    return total;
}

// ---- opening --------------------------------------------------------------

// Opens the database a `database` section describes (pool limits are not
// applied). Throws dv::Error with the driver's text on failure.
std::shared_ptr<Database> OpenDatabase(const config::Database& section);
// The SQLite path of a `database` section.
std::string sqliteDSN(const std::string& sqlitePath, const std::string& dbName);

// SQL log levels of `database.log-mode`.
enum class LogLevel { Off, Silent, Error, Warn, Info };
LogLevel parseLogMode(const std::string& mode);

}  // namespace dv::db
