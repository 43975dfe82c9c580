#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace dv::db {

// One bound statement parameter. Booleans travel as 0/1, which every
// dialect accepts for its boolean columns.
struct Value {
    std::variant<std::monostate, int64_t, double, std::string> v;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v(int64_t{b ? 1 : 0}) {}
    template <class I>
        requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
    Value(I i) : v(static_cast<int64_t>(i)) {}
    Value(double d) : v(d) {}
    Value(float d) : v(static_cast<double>(d)) {}
    Value(std::string s) : v(std::move(s)) {}
    Value(std::string_view s) : v(std::string(s)) {}
    Value(const char* s) : v(std::string(s)) {}

    bool isNull() const { return std::holds_alternative<std::monostate>(v); }
};

// A parameter read where it lies, for a write that binds it at once: text
// borrowed, not copied. Its alternatives are Value's, in the same order, so
// a value binds as its Value would.
struct ValueView {
    std::variant<std::monostate, int64_t, double, std::string_view> v;
};

// A piece of SQL with its own "?" parameters, used where a value is expected:
// update(..., {{"used", db::expr("used + ?", n)}}).
struct Expr {
    std::string sql;
    std::vector<Value> args;
};
template <class... A>
Expr expr(std::string sql, A&&... args) {
    return Expr{std::move(sql), {Value(std::forward<A>(args))...}};
}

// An argument of a condition: one value, a list (expanded for "IN ?"; an
// empty list matches nothing), or an expression.
struct Arg {
    std::variant<Value, std::vector<Value>, Expr> a;

    Arg(Expr e) : a(std::move(e)) {}
    Arg(std::vector<Value> l) : a(std::move(l)) {}
    template <class T>
    Arg(const std::vector<T>& l) : a(std::vector<Value>(l.begin(), l.end())) {}
    template <class T>
        requires std::is_constructible_v<Value, T&&>
    Arg(T&& v) : a(Value(std::forward<T>(v))) {}
};

// An SQL text with "?" placeholders and its flattened parameters.
struct Stmt {
    std::string sql;
    std::vector<Value> params;

    // Appends text whose "?" take `args` in order (lists expand to "(?, ?)").
    void append(std::string_view text, const std::vector<Arg>& args);
    void append(std::string_view text) { sql.append(text); }
    void bind(const Value& v) {
        sql.push_back('?');
        params.push_back(v);
    }
    void bind(Value&& v) {
        sql.push_back('?');
        params.push_back(std::move(v));
    }
    void bind(const Arg& a);
};

}  // namespace dv::db
