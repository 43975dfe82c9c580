#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

// The SQL the system administration runs, behind one small interface: plain
// statements with "?" placeholders and positional values.
namespace dv::db {
class Executor;
}

namespace dv::sys::store {

using Value = std::variant<std::monostate, int64_t, double, std::string>;

struct Row {
    std::vector<Value> cols;
    int64_t i64(size_t i) const;
    std::string text(size_t i) const;
    bool boolean(size_t i) const { return i64(i) != 0; }
};

class Conn {
public:
    virtual ~Conn() = default;
    // Returns the number of rows affected.
    virtual int64_t exec(const std::string& sql, const std::vector<Value>& params = {}) = 0;
    virtual std::vector<Row> query(const std::string& sql, const std::vector<Value>& params = {}) = 0;
};

class Database : public Conn {
public:
    // Commits when `fn` returns, rolls back when it throws (and rethrows).
    virtual void transaction(const std::function<void(Conn&)>& fn) = 0;
};

// The process-wide database handle, as used by the services.
std::shared_ptr<Database> get();

// "(?, ?, ?)" for n values; "(NULL)" for none, which matches no row.
std::string inList(size_t n);
// A connection over the data layer's handle or one of its transactions.
std::unique_ptr<Conn> over(db::Executor& ex);

template <class T>
void append(std::vector<Value>& params, const std::vector<T>& values) {
    for (const auto& v : values) params.emplace_back(static_cast<int64_t>(v));
}

}  // namespace dv::sys::store
