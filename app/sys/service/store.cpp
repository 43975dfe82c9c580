/*
 * Runs plain SQL with positional values on the data layer and returns rows whose cells convert on
 * reading. A statement and its values are rebuilt as a data layer statement, run on an executor,
 * and each fetched cell is copied as text or kept as null. The same connection class serves the
 * process-wide handle and a transaction, so calling code need not know which it has.
 */
#include "app/sys/service/store.h"

#include <charconv>

#include "core/db/db.h"
#include "core/error.h"

namespace dv::sys::store {

// Fetched cells arrive as text, so the string branch does most of the work: "t" and "true" give 1,
// "42" gives 42. Null, text without a leading number and values out of range give 0. An index past
// the last column throws.
int64_t Row::i64(size_t i) const {
    const Value& v = cols.at(i);
    if (const auto* n = std::get_if<int64_t>(&v)) return *n;
    if (const auto* d = std::get_if<double>(&v)) return static_cast<int64_t>(*d);
    if (const auto* s = std::get_if<std::string>(&v)) {
        if (*s == "t" || *s == "true") return 1;
        if (*s == "f" || *s == "false") return 0;
        int64_t out = 0;
        std::from_chars(s->data(), s->data() + s->size(), out);
        return out;
    }
    return 0;
}

std::string Row::text(size_t i) const {
    const Value& v = cols.at(i);
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
    if (const auto* d = std::get_if<double>(&v)) return std::to_string(*d);
    return "";
}

std::string inList(size_t n) {
    if (n == 0) return "(NULL)";
    std::string s = "(";
    for (size_t i = 0; i < n; ++i) s += i == 0 ? "?" : ", ?";
    return s + ")";
}

namespace {

db::Stmt statement(const std::string& sql, const std::vector<Value>& params) {
    db::Stmt st;
    st.sql = sql;
    for (const auto& v : params) {
        db::Value dv;
        std::visit([&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            // A null value assigns nothing and leaves the parameter as it was default-constructed;
            // it is still pushed, so later values keep their placeholders.
            if constexpr (!std::is_same_v<T, std::monostate>) dv.v = x;
        }, v);
        st.params.push_back(std::move(dv));
    }
    return st;
}

// Number of result columns of "SELECT a, b, COUNT(*) FROM ...": the commas
// at parenthesis depth 0 before the first top-level FROM.
size_t selectColumns(const std::string& sql) {
    // Starts at 1 because n columns have n - 1 commas: "SELECT a, COALESCE(b, c) FROM t" gives 2.
    // FROM must be in capitals, after a space or newline and before a space, or the count runs on
    // into the rest of the statement.
    size_t depth = 0, columns = 1;
    for (size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        if (c == '(') ++depth;
        else if (c == ')') --depth;
        else if (c == ',' && depth == 0) ++columns;
        else if (depth == 0 && (c == ' ' || c == '\n') && sql.compare(i + 1, 5, "FROM ") == 0) break;
    }
    return columns;
}

// Keeps only a reference, so the executor must outlive it; over a transaction it is valid no
// longer than that transaction.
class ExecutorConn : public Conn {
public:
    explicit ExecutorConn(db::Executor& ex) : ex_(ex) {}
    int64_t exec(const std::string& sql, const std::vector<Value>& params) override {
        return ex_.run(statement(sql, params));
    }
    std::vector<Row> query(const std::string& sql, const std::vector<Value>& params) override {
        std::vector<Row> out;
        const size_t n = selectColumns(sql);
        ex_.fetch(statement(sql, params), n, [&](const db::Row& r) {
            Row row;
            for (size_t i = 0; i < n; ++i) {
                const auto cell = r.at(i);
                // The text is copied because the row outlives the callback.
                if (cell) row.cols.emplace_back(std::string(*cell));
                else row.cols.emplace_back();
            }
            out.push_back(std::move(row));
        });
        return out;
    }

private:
    db::Executor& ex_;
};

// Fetches the handle anew for each call and stores none.
class GlobalDatabase : public Database {
public:
    int64_t exec(const std::string& sql, const std::vector<Value>& params) override {
        return ExecutorConn(db::GetDB()).exec(sql, params);
    }
    std::vector<Row> query(const std::string& sql, const std::vector<Value>& params) override {
        return ExecutorConn(db::GetDB()).query(sql, params);
    }
    // Only statements sent through the connection given to fn belong to the transaction; calls on
    // this object go to the global handle instead.
    void transaction(const std::function<void(Conn&)>& fn) override {
        db::GetDB().transaction([&](db::Tx& tx) {
            ExecutorConn c(tx);
            fn(c);
        });
    }
};

}  // namespace

std::shared_ptr<Database> get() {
    static const auto db = std::make_shared<GlobalDatabase>();
    return db;
}

std::unique_ptr<Conn> over(db::Executor& ex) { return std::make_unique<ExecutorConn>(ex); }

}  // namespace dv::sys::store
