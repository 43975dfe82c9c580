/*
 * Gives typed access to the members of a JSON object. The constructor parses the text once into
 * j_, and each getter looks its key up through find, checks the JSON type and converts the value.
 * An absent key and an explicit null both give the zero value, while a wrong type throws
 * BodyError.
 */
#include "app/sys/model/body.h"

#include "core/api/json.h"
#include "core/http/context.h"
#include "toolkit/snowflake/snowflake.h"

namespace dv::sys {

namespace {
// IDs and numbers written as text, read as the ID parser reads them.
int64_t parseDecimal(const std::string& s) {
    // Whatever the ID parser throws is replaced by BodyError, so callers have one exception type
    // to handle for malformed input.
    try {
        return snowflake::ID::parse(s).int64();
    } catch (const std::exception&) {
        throw BodyError("not a decimal");
    }
}
}  // namespace

Body::Body(std::string_view text) {
    // Depth-checked before anything is built: sign-in bodies come from anyone.
    if (!http::parseJson(text, j_) || !j_.is_object()) throw BodyError("not a JSON object");
}

// Folds null into absent: {"id":null} and {} look the same to has() and the getters. The pointer
// refers into j_ and is valid only as long as this Body.
const nlohmann::json* Body::find(std::string_view name) const {
    const nlohmann::json* v = api::findKey(j_, name);
    return v != nullptr && v->is_null() ? nullptr : v;
}

std::string Body::text(std::string_view name) const {
    const auto* v = find(name);
    if (v == nullptr) return "";
    if (!v->is_string()) throw BodyError("not a string");
    return v->get<std::string>();
}

int64_t Body::id(std::string_view name) const {
    const auto* v = find(name);
    if (v == nullptr) return 0;
    // A bare number is refused even when it would fit: "15" is read as 15, while 15 without quotes
    // throws.
    if (!v->is_string()) throw BodyError("ID not quoted");
    return parseDecimal(v->get<std::string>());
}

int64_t Body::integer(std::string_view name) const {
    const auto* v = find(name);
    if (v == nullptr) return 0;
    if (!v->is_number_integer()) throw BodyError("not an integer");
    return v->get<int64_t>();
}

int64_t Body::unsignedInt(std::string_view name) const {
    const auto* v = find(name);
    if (v == nullptr) return 0;
    // The library tags non-negative integers as unsigned only when they were parsed or stored that
    // way. A signed 5 is therefore tested by value and accepted, while -1 is refused.
    if (!v->is_number_integer() || (v->is_number_integer() && !v->is_number_unsigned() && v->get<int64_t>() < 0))
        throw BodyError("not an unsigned integer");
    return v->get<int64_t>();
}

int64_t Body::quotedUnsigned(std::string_view name) const {
    const auto* v = find(name);
    if (v == nullptr) return 0;
    if (!v->is_string()) throw BodyError("not a quoted number");
    const int64_t n = parseDecimal(v->get<std::string>());
    if (n < 0) throw BodyError("negative");
    return n;
}

bool Body::boolean(std::string_view name) const {
    const auto* v = find(name);
    if (v == nullptr) return false;
    if (!v->is_boolean()) throw BodyError("not a boolean");
    return v->get<bool>();
}

// One bad element fails the whole list. An absent key gives the same empty vector as [], so use
// hasList to tell them apart.
std::vector<int64_t> Body::ids(std::string_view name) const {
    const auto* v = find(name);
    std::vector<int64_t> out;
    if (v == nullptr) return out;
    if (!v->is_array()) throw BodyError("not a list");
    for (const auto& e : *v) {
        if (!e.is_string()) throw BodyError("ID not quoted");
        out.push_back(parseDecimal(e.get<std::string>()));
    }
    return out;
}

// Does not throw on a wrong type, unlike the getters: a string under this key simply gives false.
bool Body::hasList(std::string_view name) const {
    const auto* v = find(name);
    return v != nullptr && v->is_array();
}

std::string requiredMessage(std::string_view field) { return std::string(field) + " 是必填项"; }

}  // namespace dv::sys
