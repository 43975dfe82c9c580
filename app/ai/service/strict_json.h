#pragma once
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace dv::ai {

// Reads exactly one JSON value; only white space may follow it. A second
// complete value fails with "unexpected EOF", like a stream decoder that
// was asked for the end of its input. Throws dv::Error.
nlohmann::ordered_json decodeStrictJSON(std::string_view text);

// Field names of request and rule objects match without regard to letter
// case. Returns the key of `object` that names `field`, or nullptr.
const nlohmann::ordered_json* findField(const nlohmann::ordered_json& object, std::string_view field);

// Throws `json: unknown field "<name>"` for the first key of `object` that
// names none of `known`.
void rejectUnknownFields(const nlohmann::ordered_json& object, std::initializer_list<std::string_view> known);

}  // namespace dv::ai
