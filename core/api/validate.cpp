/*
 * Decides by JSON type whether a value counts as filled in, and reports the first rule whose value
 * does not. The order of the rules therefore decides which message is seen when several fail.
 */
#include "core/api/validate.h"

namespace dv::api {

bool isEmptyValue(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return true;
        case nlohmann::json::value_t::string: return v.get_ref<const std::string&>().empty();
        case nlohmann::json::value_t::boolean: return !v.get<bool>();
        case nlohmann::json::value_t::number_integer: return v.get<std::int64_t>() == 0;
        case nlohmann::json::value_t::number_unsigned: return v.get<std::uint64_t>() == 0;
        case nlohmann::json::value_t::number_float: return v.get<double>() == 0.0;
        case nlohmann::json::value_t::array:
        case nlohmann::json::value_t::object: return v.empty();
        // The remaining types, binary and discarded, count as filled in.
        default: return false;
    }
}

std::optional<std::string> validate(const Rules& rules) {
    for (const auto& r : rules)
        if (isEmptyValue(r.value)) return r.message.empty() ? r.field + " 是必填项" : r.message;
    return std::nullopt;
}

}  // namespace dv::api
