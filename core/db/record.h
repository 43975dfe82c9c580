#pragma once
// Table declarations: one per record type, driving migration, inserts,
// updates, row reading and JSON. See core/db/db.h for the overview.
#include <charconv>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db/value.h"
#include "core/error.h"
#include "toolkit/json_text.h"
#include "toolkit/strings.h"

namespace dv::db {

enum class Type {
    Auto,      // from the member type: string -> String, bool -> Bool, 64-bit -> BigInt, else Int
    Id,        // bigint holding a snowflake ID; JSON is the decimal text in quotes
    BigInt,
    Int,
    SmallInt,
    Bool,
    String,    // varchar(size); size 0 is unbounded text
    Decimal,   // decimal(precision, scale), read and written as double
    Double,
};

enum class Emit {
    OmitEmpty,  // left out of JSON when zero / empty / false (the default)
    Always,
    Never,      // neither written nor read
};

// Column options, written with designated initialisers in member order:
//   {.type = Type::String, .size = 80, .notNull = true, .index = true}
//   {.size = 255, .clip = true}     text from outside, cut to fit on write
struct Col {
    Type type = Type::Auto;
    int size = 0;
    // Text from outside the server (headers, client addresses, peer and
    // upstream texts): written cut to `size` characters at a UTF-8 boundary,
    // invalid bytes replaced, where PostgreSQL and MySQL would refuse the
    // whole row. Columns of text the server makes stay strict.
    bool clip = false;
    int precision = 0;
    int scale = 0;
    bool notNull = false;
    // Column default, written as the plain value ("1", "openai", "true");
    // quoted per column type. A zero value inserted into such a column takes
    // the default, except booleans, which store what is written.
    const char* def = nullptr;
    bool primaryKey = false;
    bool index = false;   // idx_<table>_<column>
    bool unique = false;  // uniq_<table>_<column>, over every row, deleted ones too
    // uniq_<table>_<column> over the live rows (deleted_at = 0) only: a
    // deleted row's value is free again. A partial index on SQLite and
    // PostgreSQL; on MySQL and MariaDB a unique index on a generated column
    // that holds the value while the row is live and NULL after.
    bool uniqueLive = false;
    // With uniqueLive: values equal in lower case (the database's LOWER())
    // count as one.
    bool ignoreCase = false;
    const char* json = nullptr;  // JSON name; null = camelCase of the column
    Emit emit = Emit::OmitEmpty;
    // For view records: the select expression of a column that is not one of
    // the table's own (e.g. "p.name"); such columns are never migrated or
    // written.
    const char* expr = nullptr;
};

std::string camelCase(std::string_view snake);

namespace detail {

template <class M>
struct Field;

template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Field<I> {
    static constexpr Type autoType = sizeof(I) >= 8 ? Type::BigInt : Type::Int;
    static Value toValue(const I& v) { return Value(v); }
    static ValueView toView(const I& v, std::string&) { return {static_cast<int64_t>(v)}; }
    static bool isZero(const I& v) { return v == 0; }
    static void fromText(I& out, std::optional<std::string_view> t) {
        if (!t) {
            out = 0;
            return;
        }
        std::string_view s = *t;
        if (s == "t" || s == "true") {
            out = 1;
            return;
        }
        if (s == "f" || s == "false") {
            out = 0;
            return;
        }
        if (!s.empty() && s.front() == '+') s.remove_prefix(1);
        auto r = std::from_chars(s.data(), s.data() + s.size(), out);
        if (r.ec != std::errc() || (r.ptr != s.data() + s.size() && *r.ptr != '.')) {
            // Numeric text with a fraction (a decimal column read into an
            // integer) keeps the integer part; anything else is a fault.
            throw Error("cannot read integer from \"" + std::string(s) + "\"");
        }
    }
    static void toJson(nlohmann::json& j, const I& v, bool asId) {
        if (asId)
            j = std::to_string(v);
        else
            j = v;
    }
    static void appendJson(std::string& out, const I& v, bool asId, bool) {
        if (asId) out += '"';
        out += std::to_string(v);
        if (asId) out += '"';
    }
    static void fromJson(const nlohmann::json& j, I& out, bool asId);
};

template <>
struct Field<bool> {
    static constexpr Type autoType = Type::Bool;
    static Value toValue(const bool& v) { return Value(v); }
    static ValueView toView(const bool& v, std::string&) { return {int64_t{v ? 1 : 0}}; }
    static bool isZero(const bool& v) { return !v; }
    static void fromText(bool& out, std::optional<std::string_view> t) {
        out = t && (*t == "1" || *t == "t" || *t == "true" || *t == "TRUE" || *t == "T");
    }
    static void toJson(nlohmann::json& j, const bool& v, bool) { j = v; }
    static void appendJson(std::string& out, const bool& v, bool, bool) { out += v ? "true" : "false"; }
    static void fromJson(const nlohmann::json& j, bool& out, bool) {
        if (!j.is_boolean()) throw Error("expected a boolean");
        out = j.get<bool>();
    }
};

template <>
struct Field<double> {
    static constexpr Type autoType = Type::Double;
    static Value toValue(const double& v) { return Value(v); }
    static ValueView toView(const double& v, std::string&) { return {v}; }
    static bool isZero(const double& v) { return v == 0; }
    static void fromText(double& out, std::optional<std::string_view> t) {
        out = t && !t->empty() ? std::stod(std::string(*t)) : 0.0;
    }
    static void toJson(nlohmann::json& j, const double& v, bool) { j = v; }
    // nlohmann's own number format (and null for what is not finite).
    static void appendJson(std::string& out, const double& v, bool, bool) { out += nlohmann::json(v).dump(); }
    static void fromJson(const nlohmann::json& j, double& out, bool) {
        if (!j.is_number()) throw Error("expected a number");
        out = j.get<double>();
    }
};

template <>
struct Field<std::string> {
    static constexpr Type autoType = Type::String;
    static Value toValue(const std::string& v) { return Value(v); }
    static ValueView toView(const std::string& v, std::string&) { return {std::string_view(v)}; }
    static bool isZero(const std::string& v) { return v.empty(); }
    static void fromText(std::string& out, std::optional<std::string_view> t) {
        if (t)
            out.assign(t->data(), t->size());
        else
            out.clear();
    }
    static void toJson(nlohmann::json& j, const std::string& v, bool) { j = v; }
    static void appendJson(std::string& out, const std::string& v, bool, bool replaceInvalid) {
        toolkit::appendDumpedString(out, v, replaceInvalid);
    }
    static void fromJson(const nlohmann::json& j, std::string& out, bool) {
        if (!j.is_string()) throw Error("expected a string");
        out = j.get<std::string>();
    }
};

int64_t parseIdText(std::string_view text);  // throws dv::Error

template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
void Field<I>::fromJson(const nlohmann::json& j, I& out, bool asId) {
    if (asId) {
        if (!j.is_string()) throw Error("invalid snowflake ID " + nlohmann::json(j.dump()).dump());
        out = static_cast<I>(parseIdText(j.get_ref<const std::string&>()));
        return;
    }
    if (!j.is_number_integer() && !j.is_number_unsigned()) throw Error("expected an integer");
    out = j.get<I>();
}

}  // namespace detail

// One column of a record type T, its member reached through type-erased
// accessors.
template <class T>
struct Column {
    std::string name;
    Col opt;
    Type type = Type::Auto;  // resolved
    std::string json;        // resolved JSON name ("" = never)
    std::function<Value(const T&)> get;
    // get without the copy, for a write that binds the value at once: text
    // is the member's own, or `scratch` when it must be made (a clipped
    // column's changed text, a list's JSON).
    std::function<ValueView(const T&, std::string& scratch)> view;
    std::function<bool(const T&)> isZero;
    std::function<void(T&, std::optional<std::string_view>)> read;
    std::function<void(T&, const Value&)> set;  // from a default or stamp
    std::function<void(nlohmann::json&, const T&)> toJson;
    // toJson's value as compact text, appended; invalid UTF-8 replaced or
    // refused as dump()'s handlers do.
    std::function<void(std::string&, const T&, bool replaceInvalid)> appendJson;
    std::function<void(const nlohmann::json&, T&)> fromJson;
    // opt.def as the value an insert stores for a zero member, parsed once
    // rather than for every row; none for booleans, which store what is
    // written, and none where the default is the zero an integer member
    // already holds.
    std::optional<Value> insertDefault;

    bool isVirtual() const { return opt.expr != nullptr; }
};

// A JSON-only member (not a column), e.g. a list of tag IDs.
template <class T>
struct JsonField {
    std::string json;
    Emit emit;
    // Order-keeping, so a nested answer record keeps its member order; leaves
    // j null when empty.
    std::function<void(nlohmann::ordered_json&, const T&)> toJson;
    std::function<void(const nlohmann::json&, T&)> fromJson;
};

struct IndexDef {
    std::string name;
    std::vector<std::string> columns;
    bool unique = false;
    bool live = false;        // unique among the live rows only (one column)
    bool ignoreCase = false;  // with live: compared as LOWER(column)
};

// The declaration of one table (or of a view record reading one table).
//
//   static const db::Table<User>& table() {
//       static const auto t = db::Table<User>("dv_user")
//           .model()
//           .col(&User::Username, "username", {.size = 30, .notNull = true, .emit = db::Emit::Always})
//           .col(&User::Status, "status", {.type = db::Type::SmallInt, .notNull = true, .def = "1"});
//       return t;
//   }
template <class T>
class Table {
public:
    explicit Table(std::string name) : name_(std::move(name)) {}

    // A view record D (deriving from T) reading T's table with all of T's
    // columns, to which it adds virtual ones.
    template <class D>
    Table<D> extend() const {
        static_assert(std::is_base_of_v<T, D>);
        Table<D> out(name_);
        for (const auto& c : cols_) {
            Column<D> d;
            d.name = c.name;
            d.opt = c.opt;
            d.type = c.type;
            d.json = c.json;
            d.insertDefault = c.insertDefault;
            d.get = [g = c.get](const D& r) { return g(static_cast<const T&>(r)); };
            d.view = [g = c.view](const D& r, std::string& s) { return g(static_cast<const T&>(r), s); };
            d.isZero = [g = c.isZero](const D& r) { return g(static_cast<const T&>(r)); };
            d.read = [g = c.read](D& r, std::optional<std::string_view> t) { g(static_cast<T&>(r), t); };
            d.set = [g = c.set](D& r, const Value& v) { g(static_cast<T&>(r), v); };
            d.toJson = [g = c.toJson](nlohmann::json& j, const D& r) { g(j, static_cast<const T&>(r)); };
            d.appendJson = [g = c.appendJson](std::string& out, const D& r, bool replaceInvalid) {
                g(out, static_cast<const T&>(r), replaceInvalid);
            };
            d.fromJson = [g = c.fromJson](const nlohmann::json& j, D& r) { g(j, static_cast<T&>(r)); };
            out.cols_.push_back(std::move(d));
        }
        for (const auto& f : jsonFields_) {
            JsonField<D> d{f.json, f.emit, nullptr, nullptr};
            d.toJson = [g = f.toJson](nlohmann::ordered_json& j, const D& r) { g(j, static_cast<const T&>(r)); };
            d.fromJson = [g = f.fromJson](const nlohmann::json& j, D& r) { g(j, static_cast<T&>(r)); };
            out.jsonFields_.push_back(std::move(d));
        }
        out.indexes_ = indexes_;
        out.view_ = true;
        return out;
    }

    // The seven base-record columns; T must derive from MODEL.
    Table& model();

    template <class M>
    Table& col(M T::*member, std::string name, Col opt = {}) {
        using F = detail::Field<M>;
        Column<T> c;
        c.name = std::move(name);
        c.opt = opt;
        c.type = opt.type == Type::Auto ? F::autoType : opt.type;
        bool asId = c.type == Type::Id;
        if (opt.emit != Emit::Never) c.json = opt.json ? std::string(opt.json) : camelCase(c.name);
        if (opt.def && c.type != Type::Bool) {
            if (c.type == Type::String)
                c.insertDefault = Value(opt.def);
            else if (c.type == Type::Decimal || c.type == Type::Double)
                c.insertDefault = Value(std::stod(opt.def));
            else if (const int64_t d = std::stoll(opt.def); !(std::is_integral_v<M> && d == 0))
                c.insertDefault = Value(d);
        }
        c.get = [member](const T& r) { return F::toValue(r.*member); };
        c.view = [member](const T& r, std::string& scratch) { return F::toView(r.*member, scratch); };
        if constexpr (std::is_same_v<M, std::string>) {
            if (opt.clip && opt.size > 0) {
                const auto size = static_cast<size_t>(opt.size);
                c.get = [member, size](const T& r) {
                    std::string scratch;
                    std::string_view text = toolkit::clipUtf8(r.*member, size, scratch);
                    return text.data() == scratch.data() ? Value(std::move(scratch)) : Value(text);
                };
                c.view = [member, size](const T& r, std::string& scratch) {
                    return ValueView{toolkit::clipUtf8(r.*member, size, scratch)};
                };
            }
        }
        c.isZero = [member](const T& r) { return F::isZero(r.*member); };
        c.read = [member](T& r, std::optional<std::string_view> t) { F::fromText(r.*member, t); };
        c.set = [member](T& r, const Value& v) { assignValue(r.*member, v); };
        c.toJson = [member, asId](nlohmann::json& j, const T& r) { F::toJson(j, r.*member, asId); };
        c.appendJson = [member, asId](std::string& out, const T& r, bool replaceInvalid) {
            F::appendJson(out, r.*member, asId, replaceInvalid);
        };
        c.fromJson = [member, asId](const nlohmann::json& j, T& r) { F::fromJson(j, r.*member, asId); };
        if (opt.index) indexes_.push_back({"idx_" + name_ + "_" + c.name, {c.name}, false});
        if (opt.unique) indexes_.push_back({"uniq_" + name_ + "_" + c.name, {c.name}, true});
        if (opt.uniqueLive)
            indexes_.push_back({"uniq_" + name_ + "_" + c.name, {c.name}, true, true, opt.ignoreCase});
        cols_.push_back(std::move(c));
        return *this;
    }

    // A member that appears in JSON only. With asIds, a list of integers is
    // written and read as ID texts.
    template <class M>
    Table& jsonOnly(M T::*member, std::string json, Emit emit = Emit::OmitEmpty, bool asIds = false) {
        JsonField<T> f{std::move(json), emit, nullptr, nullptr};
        f.toJson = [member, asIds, emit](nlohmann::ordered_json& j, const T& r) {
            const M& v = r.*member;
            if constexpr (requires { v.empty(); }) {
                if (emit == Emit::OmitEmpty && v.empty()) return;
            }
            if constexpr (requires { v.begin(); typename M::value_type; }) {
                if (asIds) {
                    j = nlohmann::ordered_json::array();
                    for (const auto& e : v) j.push_back(std::to_string(e));
                    return;
                }
            }
            if constexpr (std::is_constructible_v<nlohmann::ordered_json, const M&>)
                j = v;
            else
                j = nlohmann::ordered_json(nlohmann::json(v));
        };
        f.fromJson = [member, asIds](const nlohmann::json& j, T& r) {
            if constexpr (requires { typename M::value_type; (r.*member).push_back(0); }) {
                if (asIds) {
                    if (j.is_null()) return;
                    if (!j.is_array()) throw Error("expected a list of IDs");
                    (r.*member).clear();
                    for (const auto& e : j) {
                        if (!e.is_string()) throw Error("invalid snowflake ID " + nlohmann::json(e.dump()).dump());
                        (r.*member).push_back(detail::parseIdText(e.get_ref<const std::string&>()));
                    }
                    return;
                }
            }
            r.*member = j.template get<M>();
        };
        jsonFields_.push_back(std::move(f));
        return *this;
    }

    Table& index(std::string name, std::vector<std::string> columns, bool unique = false) {
        indexes_.push_back({std::move(name), std::move(columns), unique});
        return *this;
    }

    const std::string& name() const { return name_; }
    const std::vector<Column<T>>& columns() const { return cols_; }
    const std::vector<JsonField<T>>& jsonFields() const { return jsonFields_; }
    const std::vector<IndexDef>& indexes() const { return indexes_; }
    bool isView() const { return view_; }

    const Column<T>* find(std::string_view column) const {
        for (const auto& c : cols_)
            if (c.name == column) return &c;
        return nullptr;
    }
    // The primary-key columns in declaration order.
    std::vector<const Column<T>*> primaryKey() const {
        std::vector<const Column<T>*> out;
        for (const auto& c : cols_)
            if (c.opt.primaryKey) out.push_back(&c);
        return out;
    }
    bool softDelete() const { return find("deleted_at") != nullptr; }

private:
    template <class>
    friend class Table;

    template <class M>
    static void assignValue(M& m, const Value& v) {
        if constexpr (std::is_same_v<M, std::string>) {
            if (auto s = std::get_if<std::string>(&v.v)) m = *s;
        } else if constexpr (std::is_same_v<M, bool>) {
            if (auto i = std::get_if<int64_t>(&v.v)) m = *i != 0;
        } else if constexpr (std::is_arithmetic_v<M>) {
            if (auto i = std::get_if<int64_t>(&v.v)) m = static_cast<M>(*i);
            if (auto d = std::get_if<double>(&v.v)) m = static_cast<M>(*d);
        }
    }

    std::string name_;
    std::vector<Column<T>> cols_;
    std::vector<JsonField<T>> jsonFields_;
    std::vector<IndexDef> indexes_;
    bool view_ = false;
};

// The base record embedded (as the first base class) by almost every table.
struct Record {};  // tag base: brings to_json / from_json below into ADL

struct MODEL : Record {
    int64_t ID = 0;
    int64_t CreatedId = 0;
    std::string CreatedBy;
    int64_t CreatedAt = 0;  // Unix ms, stamped on insert when 0
    std::string UpdatedBy;
    int64_t UpdatedAt = 0;  // Unix ms, stamped on insert when 0 and on every update
    int64_t DeletedAt = 0;  // soft-delete mark; 0 while live; never in JSON
};

template <class T>
Table<T>& Table<T>::model() {
    static_assert(std::is_base_of_v<MODEL, T>, "model() needs a record deriving from db::MODEL");
    col(static_cast<int64_t T::*>(&MODEL::ID), "id", {.type = Type::Id, .primaryKey = true, .json = "id"});
    col(static_cast<int64_t T::*>(&MODEL::CreatedId), "created_id", {.type = Type::Id, .notNull = true});
    col(static_cast<std::string T::*>(&MODEL::CreatedBy), "created_by", {.size = 50, .clip = true, .notNull = true});
    col(static_cast<int64_t T::*>(&MODEL::CreatedAt), "created_at", {.type = Type::BigInt, .notNull = true});
    col(static_cast<std::string T::*>(&MODEL::UpdatedBy), "updated_by", {.size = 50, .clip = true});
    col(static_cast<int64_t T::*>(&MODEL::UpdatedAt), "updated_at", {.type = Type::BigInt});
    col(static_cast<int64_t T::*>(&MODEL::DeletedAt), "deleted_at",
        {.type = Type::BigInt, .notNull = true, .def = "0", .emit = Emit::Never});
    return *this;
}

// Record types are those with a static table() declaration.
template <class T>
concept Declared = requires {
    { T::table() } -> std::convertible_to<const Table<T>&>;
};

// Members in declaration order where J keeps order (nlohmann::ordered_json),
// by name in a plain nlohmann::json.
template <Declared T, class J = nlohmann::json>
J toJson(const T& rec) {
    J j = J::object();
    for (const auto& c : T::table().columns()) {
        if (c.json.empty()) continue;
        if (c.opt.emit == Emit::OmitEmpty && c.isZero(rec)) continue;
        if constexpr (std::is_same_v<J, nlohmann::json>) {
            c.toJson(j[c.json], rec);
        } else {
            nlohmann::json v;
            c.toJson(v, rec);
            j[c.json] = J(std::move(v));
        }
    }
    for (const auto& f : T::table().jsonFields()) {
        if (f.emit == Emit::Never) continue;
        nlohmann::ordered_json v;
        f.toJson(v, rec);
        if (v.is_null() && f.emit == Emit::OmitEmpty) continue;
        j[f.json] = J(std::move(v));
    }
    return j;
}

// Appends the bytes of toJson<T, nlohmann::ordered_json>(rec).dump() (with
// the replacing handler when `replaceInvalid`) without building the tree:
// for records written many times a second.
template <Declared T>
void appendJsonText(std::string& out, const T& rec, bool replaceInvalid = false) {
    out += '{';
    bool first = true;
    auto name = [&](const std::string& json) {
        if (!first) out += ',';
        first = false;
        toolkit::appendDumpedString(out, json, replaceInvalid);
        out += ':';
    };
    for (const auto& c : T::table().columns()) {
        if (c.json.empty()) continue;
        if (c.opt.emit == Emit::OmitEmpty && c.isZero(rec)) continue;
        name(c.json);
        c.appendJson(out, rec, replaceInvalid);
    }
    for (const auto& f : T::table().jsonFields()) {
        if (f.emit == Emit::Never) continue;
        nlohmann::ordered_json v;
        f.toJson(v, rec);
        if (v.is_null() && f.emit == Emit::OmitEmpty) continue;
        name(f.json);
        out += v.dump(-1, ' ', false,
                      replaceInvalid ? nlohmann::json::error_handler_t::replace : nlohmann::json::error_handler_t::strict);
    }
    out += '}';
}

// Reads the keys of a JSON object into rec, matching JSON names without
// regard to letter case; unknown keys are ignored, absent keys leave the
// member as it is. A value of the wrong type throws dv::Error.
template <Declared T>
void fromJson(const nlohmann::json& j, T& rec) {
    if (!j.is_object()) throw Error("expected a JSON object");
    for (auto it = j.begin(); it != j.end(); ++it) {
        bool done = false;
        for (const auto& c : T::table().columns()) {
            if (!c.json.empty() && toolkit::iequals(c.json, it.key())) {
                // Null leaves a field as it was, except an ID, which must be
                // its quoted text: {"id": null} must not pass for "no ID".
                if (!it.value().is_null() || c.type == Type::Id) c.fromJson(it.value(), rec);
                done = true;
                break;
            }
        }
        if (done) continue;
        for (const auto& f : T::table().jsonFields()) {
            if (f.emit != Emit::Never && toolkit::iequals(f.json, it.key())) {
                f.fromJson(it.value(), rec);
                break;
            }
        }
    }
}

// nlohmann hooks, found by argument-dependent lookup for every record type
// that derives from db::Record (MODEL does): json j = user; j.get<User>().
template <class J, class T>
    requires(nlohmann::detail::is_basic_json<J>::value && Declared<T> && std::is_base_of_v<Record, T>)
void to_json(J& j, const T& rec) {
    j = toJson<T, J>(rec);
}
template <class T>
    requires(Declared<T> && std::is_base_of_v<Record, T>)
void from_json(const nlohmann::json& j, T& rec) {
    fromJson(j, rec);
}

}  // namespace dv::db
