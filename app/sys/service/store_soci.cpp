/*
 * Runs the store's SQL through SOCI. SociDatabase owns one session and a lock; SociConn does the
 * work on that session, takes no lock itself and is what a transaction's callback receives.
 * Parameters are copied into Bound, '?' marks become named ones, and the result is an affected-row
 * count or rows copied into plain values. createSystemTables turns the table declarations into DDL
 * and sends it through the Conn it is given.
 */
#include "app/sys/service/store_soci.h"

#include <soci/soci.h>

#include <deque>
#include <mutex>

#include "app/sys/model/tables.h"
#include "core/error.h"

namespace dv::sys::store {

namespace {

// Numbers the marks from left to right: "a = ? AND b = ?" becomes "a = :p0 AND b = :p1". Every '?'
// counts, even one inside a quoted literal, so such text has to travel as a parameter.
std::string convert(const std::string& sql) {
    std::string out;
    int n = 0;
    for (char c : sql) {
        if (c == '?') {
            out += ":p" + std::to_string(n++);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

class SociConn : public Conn {
public:
    explicit SociConn(soci::session& s) : s_(s) {}

    int64_t exec(const std::string& sql, const std::vector<Value>& params) override {
        // Declared before the statement, so it is destroyed after it: SOCI's use() keeps
        // references to the values, not copies.
        Bound b(params);
        soci::statement st(s_);
        st.alloc();
        b.bind(st);
        st.prepare(convert(sql));
        st.define_and_bind();
        st.execute(true);
        return st.get_affected_rows();
    }

    std::vector<Row> query(const std::string& sql, const std::vector<Value>& params) override {
        Bound b(params);
        soci::row row;
        soci::statement st(s_);
        st.alloc();
        b.bind(st);
        st.exchange(soci::into(row));
        st.prepare(convert(sql));
        st.define_and_bind();
        std::vector<Row> out;
        if (!st.execute(true)) return out;
        // execute(true) has already fetched the first row, and each fetch() refills the same
        // soci::row, so the cells are copied out before the loop moves on.
        do {
            Row r;
            for (size_t i = 0; i < row.size(); ++i) {
                if (row.get_indicator(i) == soci::i_null) {
                    r.cols.emplace_back();
                    continue;
                }
                switch (row.get_properties(i).get_data_type()) {
                    case soci::dt_string: r.cols.emplace_back(row.get<std::string>(i)); break;
                    case soci::dt_double: r.cols.emplace_back(row.get<double>(i)); break;
                    case soci::dt_integer: r.cols.emplace_back(int64_t{row.get<int>(i)}); break;
                    case soci::dt_long_long: r.cols.emplace_back(int64_t{row.get<long long>(i)}); break;
                    case soci::dt_unsigned_long_long:
                        r.cols.emplace_back(static_cast<int64_t>(row.get<unsigned long long>(i)));
                        break;
                    // A column of another type, such as a date, ends up as the same empty value as
                    // a null.
                    default: r.cols.emplace_back(); break;
                }
            }
            out.push_back(std::move(r));
        } while (st.fetch());
        return out;
    }

private:
    // Parameter storage that outlives the statement's use of it.
    struct Bound {
        explicit Bound(const std::vector<Value>& params) {
            for (const auto& v : params) {
                Slot s;
                if (const auto* i = std::get_if<int64_t>(&v)) s.kind = 1, s.i = *i;
                else if (const auto* d = std::get_if<double>(&v)) s.kind = 2, s.d = *d;
                else if (const auto* t = std::get_if<std::string>(&v)) s.kind = 3, s.s = *t;
                else s.kind = 0, s.ind = soci::i_null;
                slots.push_back(std::move(s));
            }
        }
        void bind(soci::statement& st) {
            for (auto& s : slots) {
                switch (s.kind) {
                    case 1: st.exchange(soci::use(s.i)); break;
                    case 2: st.exchange(soci::use(s.d)); break;
                    case 3: st.exchange(soci::use(s.s)); break;
                    // A null still needs a variable to bind to; the slot's unused string serves,
                    // and the indicator marks it as null.
                    default: st.exchange(soci::use(s.s, s.ind)); break;
                }
            }
        }
        struct Slot {
            int kind = 0;
            long long i = 0;
            double d = 0;
            std::string s;
            soci::indicator ind = soci::i_ok;
        };
        std::deque<Slot> slots;
    };

    soci::session& s_;
};

class SociDatabase : public Database {
public:
    SociDatabase(const std::string& backend, const std::string& connect) : s_(backend, connect), conn_(s_) {}

    int64_t exec(const std::string& sql, const std::vector<Value>& params) override {
        std::lock_guard lock(mu_);
        return conn_.exec(sql, params);
    }
    std::vector<Row> query(const std::string& sql, const std::vector<Value>& params) override {
        std::lock_guard lock(mu_);
        return conn_.query(sql, params);
    }
    void transaction(const std::function<void(Conn&)>& fn) override {
        // The lock is taken before tx, so tx ends first: if fn throws, the uncommitted transaction
        // rolls back in its destructor while other threads are still kept out.
        std::lock_guard lock(mu_);
        soci::transaction tx(s_);
        fn(conn_);
        tx.commit();
    }

private:
    // Recursive, so that a transaction's callback can also call exec or query on the database
    // itself from the same thread; that work joins the open transaction, as it runs on the same
    // session.
    std::recursive_mutex mu_;
    soci::session s_;
    // Holds a reference to s_, so it must stay declared after it.
    SociConn conn_;
};

std::string columnType(const ColumnDecl& c, const std::string& backend) {
    using K = ColumnDecl::Kind;
    switch (c.kind) {
        case K::BigInt: return "bigint";
        case K::Varchar: return backend == "sqlite3" ? "text" : "varchar(" + std::to_string(c.size) + ")";
        case K::SmallInt: return "smallint";
        case K::Int: return backend == "sqlite3" ? "integer" : "int";
        case K::Bool: return "boolean";
    }
    return "text";
}

}  // namespace

std::shared_ptr<Database> openSoci(const std::string& backend, const std::string& connect) {
    try {
        return std::make_shared<SociDatabase>(backend, connect);
    } catch (const std::exception& e) {
        throw Error(e.what());
    }
}

void createSystemTables(Conn& c, const std::string& backend) {
    for (const auto& t : systemTables()) {
        // A table that already exists is left as it is, even if its declaration has gained
        // columns.
        std::string sql = "CREATE TABLE IF NOT EXISTS " + t.name + " (";
        bool first = true;
        for (const auto& col : t.columns) {
            if (!first) sql += ", ";
            first = false;
            sql += col.name + " " + columnType(col, backend);
            if (col.primaryKey) sql += " PRIMARY KEY";
            if (col.notNull && !col.primaryKey) sql += " NOT NULL";
            // The default is pasted in as SQL, so a text default must carry its own quotes.
            if (!col.defaultValue.empty()) sql += " DEFAULT " + col.defaultValue;
        }
        c.exec(sql + ")", {});
    }
}

}  // namespace dv::sys::store
