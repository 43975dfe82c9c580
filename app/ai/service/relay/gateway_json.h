#pragma once
// JSON text as the relay puts it on the wire: compact, object members in
// ascending byte order of their names, "<", ">" and "&" (and U+2028, U+2029)
// escaped as \u003c, \u003e, \u0026, invalid UTF-8 replaced by U+FFFD.
// nlohmann's own dump neither escapes those characters nor accepts invalid
// UTF-8, so every frame and rewritten body goes through here.
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace dv::ai {

void appendMarshalJson(std::string& out, const nlohmann::json& value);
std::string marshalJson(const nlohmann::json& value);

// Compacts valid JSON text without decoding it (numbers keep their digits),
// escaping "<", ">", "&", U+2028 and U+2029 inside strings. The text must
// already have been checked to be JSON.
void appendCompactJson(std::string& out, std::string_view raw);

// Scanning JSON text without decoding it. `jsonSkipSpace` returns the first
// index at or after `i` that is not JSON white space; `jsonValueEnd` the end
// of the value starting at `i` (not validated: a parser does that; a lone
// character that starts no value counts as one).
size_t jsonSkipSpace(std::string_view s, size_t i);
size_t jsonValueEnd(std::string_view s, size_t i);
// The members of a JSON object (already known to be valid) by decoded name,
// each as its raw text; a later duplicate replaces an earlier one.
std::map<std::string, std::string_view> rawJsonMembers(std::string_view object);

}  // namespace dv::ai
