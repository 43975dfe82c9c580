// Dialect-independent text helpers and the dialect differences of built SQL.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "core/db/database.h"
#include "core/db/page.h"
#include "core/db/record.h"

namespace dv::db {

// An underscore is dropped and raises the character after it. Leading ones raise nothing, since
// `out` is still empty: "_user__name_" gives "userName".
std::string camelCase(std::string_view snake) {
    std::string out;
    bool up = false;
    for (char c : snake) {
        if (c == '_') {
            up = !out.empty();
            continue;
        }
        out.push_back(up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
        up = false;
    }
    return out;
}

namespace detail {
// The whole text must be one decimal int64_t, with no spaces and no tail. from_chars reads a minus
// sign but no plus, so one plus is dropped first.
int64_t parseIdText(std::string_view s) {
    std::string_view d = s;
    if (!d.empty() && d.front() == '+') d.remove_prefix(1);
    int64_t v = 0;
    auto r = std::from_chars(d.data(), d.data() + d.size(), v);
    if (d.empty() || r.ptr != d.data() + d.size()) {
        // from_chars runs over all the digits even when they overflow, so too many digits followed
        // by a letter still report the range, while "12x" and "" report the syntax.
        if (r.ec == std::errc::result_out_of_range)
            throw Error("strconv.ParseInt: parsing " + nlohmann::json(std::string(s)).dump() + ": value out of range");
        throw Error("strconv.ParseInt: parsing " + nlohmann::json(std::string(s)).dump() + ": invalid syntax");
    }
    if (r.ec == std::errc::result_out_of_range)
        throw Error("strconv.ParseInt: parsing " + nlohmann::json(std::string(s)).dump() + ": value out of range");
    return v;
}

// Appends one field in the text form of PostgreSQL's COPY, without the tab or line end after it.
// Null is a bare \N; a backslash inside text is doubled, so a text reading \N stays distinct from
// null.
void appendCopyField(std::string& out, const Value& value) {
    const auto& v = value.v;
    if (auto n = std::get_if<int64_t>(&v)) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, *n);
        out.append(buf, r.ptr);
    } else if (auto d = std::get_if<double>(&v)) {
        // The driver sends a bound double as "%.20g": the same digits, so a
        // decimal column rounds them alike.
        char buf[64];
        int len = std::snprintf(buf, sizeof buf, "%.20g", *d);
        out.append(buf, static_cast<size_t>(std::max(len, 0)));
    } else if (auto s = std::get_if<std::string>(&v)) {
        // A bound text ends at its first NUL: so does this one.
        std::string_view text(s->c_str());
        // Copies each plain run whole, then escapes the character that ended it; a raw tab or
        // newline would end the field or the row. npos is clamped to the size, so the last run
        // takes the rest.
        for (size_t at = 0; at < text.size();) {
            const size_t special = std::min(text.find_first_of("\\\n\r\t", at), text.size());
            out.append(text.substr(at, special - at));
            if (special == text.size()) break;
            const char c = text[special];
            out += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
            at = special + 1;
        }
    } else {
        out += "\\N";
    }
}
}  // namespace detail

// Calls append for an expression, which calls back here for each of its arguments. Those are plain
// values, so the nesting ends after one level.
void Stmt::bind(const Arg& a) {
    if (auto v = std::get_if<Value>(&a.a)) {
        bind(*v);
    } else if (auto l = std::get_if<std::vector<Value>>(&a.a)) {
        if (l->empty()) {
            // Comparing with NULL is never true, so IN (NULL) finds no row; neither does NOT IN
            // (NULL).
            sql += "(NULL)";
            return;
        }
        // Whole numbers (IDs, in practice) are written out: they cannot
        // change the statement, and a list of any length then stays within
        // every driver's parameter limit.
        sql.push_back('(');
        // The list 1, "a", 2 becomes (1, ?, 2) with "a" as its one parameter.
        for (size_t i = 0; i < l->size(); ++i) {
            if (i) sql += ", ";
            if (auto n = std::get_if<int64_t>(&(*l)[i].v))
                sql += std::to_string(*n);
            else
                bind((*l)[i]);
        }
        sql.push_back(')');
    } else {
        const auto& e = std::get<Expr>(a.a);
        std::vector<Arg> args(e.args.begin(), e.args.end());
        append(e.sql, args);
    }
}

// "?" outside quotes takes the next argument.
void Stmt::append(std::string_view text, const std::vector<Arg>& args) {
    // Text and parameters grow together, left to right, so the n-th "?" written always belongs to
    // the n-th entry of `params`. A doubled quote, as in 'it''s', closes and reopens the literal,
    // which leaves the state right. A wrong argument count throws after `sql` may already have
    // grown, so the statement is not to be used then.
    size_t next = 0;
    char quote = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quote) {
            sql.push_back(c);
            if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"' || c == '`') {
            quote = c;
            sql.push_back(c);
            continue;
        }
        if (c == '?') {
            if (next >= args.size()) throw Error("too few arguments for the placeholders of: " + std::string(text));
            bind(args[next++]);
            continue;
        }
        sql.push_back(c);
    }
    if (next != args.size()) throw Error("too many arguments for the placeholders of: " + std::string(text));
}

// SQLite's MIN and MAX compare their arguments within a row only when given two or more; with one
// they are aggregates. A null argument makes the result null in SQLite and MySQL, while PostgreSQL
// skips it.
const char* leastFn(Dialect d) { return d == Dialect::SQLite ? "MIN" : "LEAST"; }
const char* greatestFn(Dialect d) { return d == Dialect::SQLite ? "MAX" : "GREATEST"; }
const char* boolLiteral(Dialect d, bool v) {
    if (d == Dialect::Postgres) return v ? "true" : "false";
    return v ? "1" : "0";
}

// "50%_a" becomes "50\%\_a". Wildcards meant as such are added after this call, and the pattern
// needs likeEscapeClause behind it, as SQLite has no escape character by default.
std::string escapeLike(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::string likeEscapeClause(Dialect d) {
    // MySQL string literals treat the backslash as an escape themselves.
    return d == Dialect::MySQL ? " ESCAPE '\\\\'" : " ESCAPE '\\'";
}

// SQLite and MySQL take OFFSET only after a LIMIT, so an offset alone gets one that cuts nothing:
// offset 20 gives " LIMIT -1 OFFSET 20" in SQLite and " OFFSET 20" in PostgreSQL. A limit of 0 is
// written out and yields no rows.
std::string limitClause(Dialect d, std::optional<int64_t> limit, std::optional<int64_t> offset) {
    std::string out;
    if (limit) {
        out += " LIMIT " + std::to_string(*limit);
    } else if (offset) {
        if (d == Dialect::SQLite) out += " LIMIT -1";
        if (d == Dialect::MySQL) out += " LIMIT 18446744073709551615";
    }
    if (offset) out += " OFFSET " + std::to_string(*offset);
    return out;
}

namespace detail {
// VALUES(col) and excluded.col both name the value the insert tried to store. MySQL reacts to a
// clash on any unique key, so `conflict` goes unused there. `update` must not be empty, or the
// clause ends without an assignment.
std::string upsertClause(Dialect d, const std::vector<std::string>& conflict, const std::vector<std::string>& update,
                         const std::function<std::string(std::string_view)>& quote) {
    std::string out;
    if (d == Dialect::MySQL) {
        out = " ON DUPLICATE KEY UPDATE ";
        for (size_t i = 0; i < update.size(); ++i) {
            if (i) out += ", ";
            out += quote(update[i]) + " = VALUES(" + quote(update[i]) + ")";
        }
        return out;
    }
    out = " ON CONFLICT (";
    for (size_t i = 0; i < conflict.size(); ++i) {
        if (i) out += ", ";
        out += quote(conflict[i]);
    }
    out += ") DO UPDATE SET ";
    for (size_t i = 0; i < update.size(); ++i) {
        if (i) out += ", ";
        out += quote(update[i]) + " = excluded." + quote(update[i]);
    }
    return out;
}

// MySQL reads pk.front(), so `pk` must not be empty there. Without a target, ON CONFLICT covers
// every unique constraint.
std::string ignoreClause(Dialect d, const std::vector<std::string>& pk,
                         const std::function<std::string(std::string_view)>& quote) {
    // INSERT IGNORE would also swallow other errors (bad values, too long
    // text); a no-op update on the key only absorbs the duplicate.
    if (d == Dialect::MySQL) return " ON DUPLICATE KEY UPDATE " + quote(pk.front()) + " = " + quote(pk.front());
    return " ON CONFLICT DO NOTHING";
}
}  // namespace detail

LogLevel parseLogMode(const std::string& m) {
    if (m == "info" || m == "Info") return LogLevel::Info;
    if (m == "warn" || m == "Warn") return LogLevel::Warn;
    if (m == "error" || m == "Error") return LogLevel::Error;
    if (m == "silent" || m == "Silent") return LogLevel::Silent;
    return LogLevel::Off;
}

void to_json(nlohmann::json& j, const PageInfo& p) {
    j = nlohmann::json::object();
    if (p.SearchCount) j["searchCount"] = p.SearchCount;
    if (p.Page) j["page"] = p.Page;
    if (p.PageSize) j["pageSize"] = p.PageSize;
}

// Unknown keys, nulls and absent keys leave the field as it was; 1.0 is refused, being a float. A
// throw can leave earlier fields already set.
void from_json(const nlohmann::json& j, PageInfo& p) {
    if (!j.is_object()) throw Error("expected a JSON object");
    for (auto it = j.begin(); it != j.end(); ++it) {
        int64_t* dst = nullptr;
        if (toolkit::iequals(it.key(), "searchCount")) dst = &p.SearchCount;
        if (toolkit::iequals(it.key(), "page")) dst = &p.Page;
        if (toolkit::iequals(it.key(), "pageSize")) dst = &p.PageSize;
        if (!dst || it.value().is_null()) continue;
        if (!it.value().is_number_integer()) throw Error("expected an integer");
        *dst = it.value().get<int64_t>();
    }
}

}  // namespace dv::db
