#pragma once
#include <string_view>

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

}  // namespace dv::api
