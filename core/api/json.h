#pragma once
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/api/validate.h"

// Reading request JSON the way every body is read: keys match field names
// without regard to letter case, unknown keys are ignored, an absent key or
// null leaves the field as it was, a value of the wrong type is an error.
namespace dv::api {

// The member named `key`: an exact match first, else the first member whose
// name equals it ignoring ASCII case; nullptr when absent or `obj` is not an
// object.
const nlohmann::json* findKey(const nlohmann::json& obj, std::string_view key);

// Sets `out` from the member `key` when present and not null; throws
// nlohmann::json::type_error when the value has the wrong type. Integer
// fields refuse fractions, text and booleans.
template <class T>
void read(const nlohmann::json& obj, std::string_view key, T& out) {
    const nlohmann::json* v = findKey(obj, key);
    if (!v || v->is_null()) return;
    if constexpr (std::is_same_v<T, bool>) {
        if (!v->is_boolean()) throw nlohmann::json::type_error::create(302, "type must be boolean", v);
    } else if constexpr (std::is_integral_v<T>) {
        if (!v->is_number_integer()) throw nlohmann::json::type_error::create(302, "type must be an integer", v);
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!v->is_number()) throw nlohmann::json::type_error::create(302, "type must be a number", v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!v->is_string()) throw nlohmann::json::type_error::create(302, "type must be a string", v);
    }
    v->get_to(out);
}

// A plain nlohmann::json of an answer record whose to_json writes an
// order-keeping nlohmann::ordered_json (found by argument-dependent lookup):
//   inline void to_json(nlohmann::json& j, const Summary& v) { api::plainJson(j, v); }
template <class T>
void plainJson(nlohmann::json& j, const T& value) {
    nlohmann::ordered_json ordered;
    to_json(ordered, value);
    j = nlohmann::json(ordered);
}

// An identifier member: the quoted decimal text of an ID. Absent leaves
// `out` as it was; null, a bare number, an empty or non-decimal text or one
// beyond 64 bits throws dv::Error ("invalid snowflake ID ..."), as does an
// `obj` that is not an object.
void readId(const nlohmann::json& obj, std::string_view key, std::int64_t& out);
// A list of identifiers, each as readId reads it; absent or null leaves
// `out` as it was.
void readIds(const nlohmann::json& obj, std::string_view key, std::vector<std::int64_t>& out);
// The elements of a JSON list of identifiers.
std::vector<std::int64_t> idList(const nlohmann::json& list);
// The body of every bulk delete and other operation on a set of records:
// {"ids": ["1", "2"]} (form field `ids`).
struct IdsReq {
    std::vector<std::int64_t> ids;
};
void from_json(const nlohmann::json& j, IdsReq& r);

// Refuses a body that is not a JSON object (throws dv::Error).
void requireObject(const nlohmann::json& j);

// A status, flag or code member: an unsigned number that fits `out`
// (negative numbers, fractions and text are refused).
void readUnsigned(const nlohmann::json& obj, std::string_view key, std::uint32_t& out);
void readUnsigned(const nlohmann::json& obj, std::string_view key, std::int64_t& out);

// ---- field lists ----------------------------------------------------------
//
// The JSON form of a record, declared once beside it (the way db::Table
// declares a table): the list drives reading, writing and the `required`
// rules, so a record needs no from_json, to_json or validationRules of its
// own.
//
//   struct LoginParams {
//       std::string username, password;
//       static const api::Fields<LoginParams>& fields();
//   };
//   const api::Fields<LoginParams>& LoginParams::fields() {
//       static const auto f = api::Fields<LoginParams>()
//           .field(&LoginParams::username, "username", {.required = true})
//           .field(&LoginParams::password, "password", {.required = true});
//       return f;
//   }
//
// Reading: absent and null leave a member as it was (but a single ID refuses
// null); a value of the wrong type throws. Writing, in declaration order:
// members that are zero, empty, absent, or records written as {}, are left
// out unless marked `always`.

// How a member travels, beyond what its C++ type says.
enum class As {
    Auto,
    Id,            // a snowflake ID as its quoted decimal text (readId); a list: each element so
    Unsigned,      // a status, flag or code: an unsigned number that fits the member (readUnsigned)
    UnsignedText,  // an unsigned number inside a JSON string ("2"), as some filters are sent
    HasList,       // a flag: whether the key holds a list (an empty one counts, null does not)
};

struct FieldOpt {
    As as = As::Auto;
    bool always = false;    // written even when zero or empty
    bool required = false;  // refused when empty, after decoding
    // The refusal's text in place of "{field} 是必填项".
    const char* message = nullptr;
};

// Wire formats of outside services name their keys exactly; request bodies
// match them without regard to letter case (findKey).
enum class KeyMatch { IgnoreCase, Exact };

namespace detail {

template <class M> struct IsOptional : std::false_type {};
template <class E> struct IsOptional<std::optional<E>> : std::true_type {};
template <class M> struct IsShared : std::false_type {};
template <class E> struct IsShared<std::shared_ptr<E>> : std::true_type {};
template <class M> struct IsVector : std::false_type {};
template <class E> struct IsVector<std::vector<E>> : std::true_type {};
template <class M> struct IsTextMap : std::false_type {};
template <class E> struct IsTextMap<std::map<std::string, E>> : std::true_type {};

// Throws dv::Error "json: cannot unmarshal into field {key} of type {type}".
[[noreturn]] void wrongType(std::string_view key, std::string_view type);
std::int64_t idValue(const nlohmann::json& v);
std::uint64_t unsignedValue(const nlohmann::json& v, std::string_view key, std::uint64_t max);
std::uint64_t unsignedText(const nlohmann::json& v, std::string_view key, std::uint64_t max);

template <class M>
void readValue(const nlohmann::json& v, M& out, As as, std::string_view key) {
    if constexpr (std::is_same_v<M, bool>) {
        if (as == As::HasList) {
            out = v.is_array();
            return;
        }
        if (!v.is_boolean()) wrongType(key, "bool");
        out = v.get<bool>();
    } else if constexpr (std::is_integral_v<M>) {
        constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<M>::max());
        if (as == As::Id) out = static_cast<M>(idValue(v));
        else if (as == As::Unsigned) out = static_cast<M>(unsignedValue(v, key, max));
        else if (as == As::UnsignedText) out = static_cast<M>(unsignedText(v, key, max));
        else if (!v.is_number_integer()) wrongType(key, "int64");
        else out = v.get<M>();
    } else if constexpr (std::is_floating_point_v<M>) {
        if (!v.is_number()) wrongType(key, "float64");
        out = v.get<M>();
    } else if constexpr (std::is_same_v<M, std::string>) {
        if (!v.is_string()) wrongType(key, "string");
        out = v.get<std::string>();
    } else if constexpr (IsOptional<M>::value) {
        typename M::value_type e{};
        readValue(v, e, as, key);
        out = std::move(e);
    } else if constexpr (IsShared<M>::value) {
        auto e = std::make_shared<typename M::element_type>();
        readValue(v, *e, as, key);
        out = std::move(e);
    } else if constexpr (IsVector<M>::value) {
        if (!v.is_array()) wrongType(key, "array");
        M list;
        list.reserve(v.size());
        for (const auto& e : v) readValue(e, list.emplace_back(), as, key);
        out = std::move(list);
    } else if constexpr (IsTextMap<M>::value) {
        if (!v.is_object()) wrongType(key, "object");
        M map;
        for (auto it = v.begin(); it != v.end(); ++it) readValue(it.value(), map[it.key()], as, key);
        out = std::move(map);
    } else {
        v.get_to(out);  // a record, by its own field list or from_json
    }
}

// The member's JSON, or null when it is left out.
template <class M>
nlohmann::ordered_json writeValue(const M& v, As as, bool always) {
    using J = nlohmann::ordered_json;
    if constexpr (std::is_arithmetic_v<M>) {
        if (v == M{} && !always) return nullptr;
        if constexpr (std::is_integral_v<M> && !std::is_same_v<M, bool>)
            if (as == As::Id) return std::to_string(v);
        return v;
    } else if constexpr (std::is_same_v<M, std::string>) {
        if (v.empty() && !always) return nullptr;
        return v;
    } else if constexpr (IsOptional<M>::value || IsShared<M>::value) {
        if (!v) return nullptr;
        return writeValue(*v, as, always);
    } else if constexpr (IsVector<M>::value) {
        if (v.empty() && !always) return nullptr;
        J list = J::array();
        for (const auto& e : v) {
            J item = writeValue(e, as, true);
            list.push_back(std::move(item));
        }
        return list;
    } else if constexpr (IsTextMap<M>::value) {
        if (v.empty() && !always) return nullptr;
        J map = J::object();
        for (const auto& [k, e] : v) map[k] = writeValue(e, as, true);
        return map;
    } else {
        J inner;
        if constexpr (std::is_constructible_v<J, const M&>)
            inner = J(v);
        else
            inner = J(nlohmann::json(v));  // a record writing only plain JSON
        if (inner.empty() && !always) return nullptr;
        return inner;
    }
}

// The member's value as the `required` rule sees it: an ID as a number, an
// absent optional as null.
template <class M>
nlohmann::json ruleValue(const M& v) {
    if constexpr (IsOptional<M>::value || IsShared<M>::value)
        return v ? ruleValue(*v) : nlohmann::json();
    else if constexpr (std::is_constructible_v<nlohmann::json, const M&>)
        return nlohmann::json(v);
    else
        return true;  // a record member is always there
}

}  // namespace detail

template <class T>
class Fields {
public:
    explicit Fields(KeyMatch match = KeyMatch::IgnoreCase) : match_(match) {}

    template <class M>
    Fields& field(M T::*member, const char* name, FieldOpt opt = {}) {
        // Null is refused for a single ID (an update must not lose its ID), not
        // for a list of them.
        Field f{name, opt, std::is_integral_v<M> && opt.as == As::Id, nullptr, nullptr, nullptr};
        f.read = [member, opt, name](const nlohmann::json& v, T& r) {
            detail::readValue(v, r.*member, opt.as, name);
        };
        if (opt.as != As::HasList)
            f.write = [member, opt](const T& r) { return detail::writeValue(r.*member, opt.as, opt.always); };
        f.rule = [member](const T& r) { return detail::ruleValue(r.*member); };
        fields_.push_back(std::move(f));
        return *this;
    }

    // The members of a record held as `member` (or, with `base`, of a base
    // class) sit at this record's top level, read and written by its own
    // from_json / to_json.
    template <class M>
    Fields& embed(M T::*member) {
        embedded_.push_back({[member](const nlohmann::json& j, T& r) { j.get_to(r.*member); },
                             [member](const T& r) { return detail::writeValue(r.*member, As::Auto, true); },
                             nullptr});
        return *this;
    }
    // The members of `member` read and written by the list given, as if
    // declared here; its `required` rules join this record's.
    template <class M>
    Fields& embed(M T::*member, const Fields<M>& fields) {
        embedded_.push_back({[member, &fields](const nlohmann::json& j, T& r) { fields.read(j, r.*member); },
                             [member, &fields](const T& r) {
                                 nlohmann::ordered_json j;
                                 fields.write(j, r.*member);
                                 return j;
                             },
                             [member, &fields](const T& r) { return fields.rules(r.*member); }});
        return *this;
    }
    template <class B>
    Fields& base() {
        static_assert(std::is_base_of_v<B, T>);
        embedded_.push_back({[](const nlohmann::json& j, T& r) { j.get_to(static_cast<B&>(r)); },
                             [](const T& r) { return detail::writeValue(static_cast<const B&>(r), As::Auto, true); },
                             nullptr});
        return *this;
    }

    // A JSON null reads as the record left as it is (bodies whose filters
    // may all be left out).
    Fields& allowNull() {
        allowNull_ = true;
        return *this;
    }

    // Throws dv::Error for a body that is not an object, an ID that is not
    // one, or a value of the wrong type.
    void read(const nlohmann::json& j, T& r) const {
        if (allowNull_ && j.is_null()) return;
        requireObject(j);
        for (const auto& e : embedded_) e.read(j, r);
        for (const auto& f : fields_) {
            const nlohmann::json* v = match_ == KeyMatch::Exact ? exact(j, f.name) : findKey(j, f.name);
            if (!v) continue;
            if (v->is_null() && !f.refusesNull) continue;
            f.read(*v, r);
        }
    }

    void write(nlohmann::ordered_json& j, const T& r) const {
        j = nlohmann::ordered_json::object();
        for (const auto& e : embedded_) {
            nlohmann::ordered_json inner = e.write(r);
            for (auto it = inner.begin(); it != inner.end(); ++it) j[it.key()] = it.value();
        }
        for (const auto& f : fields_) {
            if (!f.write) continue;
            nlohmann::ordered_json v = f.write(r);
            if (!v.is_null()) j[f.name] = std::move(v);
        }
    }

    // The `required` rules in declaration order, for bodyParserVerify.
    Rules rules(const T& r) const {
        Rules out;
        for (const auto& e : embedded_)
            if (e.rules)
                for (auto& rule : e.rules(r)) out.push_back(std::move(rule));
        for (const auto& f : fields_)
            if (f.opt.required) out.push_back({f.name, f.rule(r), f.opt.message ? f.opt.message : ""});
        return out;
    }

private:
    struct Field {
        const char* name;
        FieldOpt opt;
        bool refusesNull;
        std::function<void(const nlohmann::json&, T&)> read;
        std::function<nlohmann::ordered_json(const T&)> write;
        std::function<nlohmann::json(const T&)> rule;
    };
    struct Embedded {
        std::function<void(const nlohmann::json&, T&)> read;
        std::function<nlohmann::ordered_json(const T&)> write;
        std::function<Rules(const T&)> rules;
    };

    static const nlohmann::json* exact(const nlohmann::json& j, const char* name) {
        auto it = j.find(name);
        return it == j.end() ? nullptr : &*it;
    }

    KeyMatch match_;
    bool allowNull_ = false;
    std::vector<Field> fields_;
    std::vector<Embedded> embedded_;
};

// Records that declare their JSON form with a field list.
template <class T>
concept HasFields = requires {
    { T::fields() } -> std::same_as<const Fields<T>&>;
};

}  // namespace dv::api

// nlohmann's hooks for every record with a field list: json j = rec,
// j.get<T>(), get_to. Records that have one need no from_json of their own.
NLOHMANN_JSON_NAMESPACE_BEGIN
template <class T>
    requires dv::api::HasFields<T>
struct adl_serializer<T, void> {
    static void to_json(ordered_json& j, const T& r) { T::fields().write(j, r); }
    static void to_json(json& j, const T& r) {
        ordered_json ordered;
        T::fields().write(ordered, r);
        j = json(ordered);
    }
    static void from_json(const json& j, T& r) { T::fields().read(j, r); }
};
NLOHMANN_JSON_NAMESPACE_END
