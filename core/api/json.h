#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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

}  // namespace dv::api
