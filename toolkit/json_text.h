#pragma once
// JSON written straight to text in the exact bytes of nlohmann's compact
// dump, for hot paths that would otherwise build a tree only to dump it.
// Objects must be written with their members in ascending byte order of
// their names, as nlohmann's std::map objects hold them.
#include <cstdint>
#include <string>
#include <string_view>

namespace dv::toolkit {

// A string literal as dump() writes it: with the strict handler (the
// default) invalid UTF-8 throws nlohmann's type_error, with `replaceInvalid`
// it becomes U+FFFD as the replacing handler writes it.
void appendDumpedString(std::string& out, std::string_view text, bool replaceInvalid = false);
// `"name":` followed by the value.
void appendDumpedMember(std::string& out, std::string_view name, int64_t value);

}  // namespace dv::toolkit
