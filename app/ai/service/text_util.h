#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/strings.h"

namespace dv::ai {

// Strips leading and trailing white space, Unicode spaces included (the
// administration forms are often pasted from documents carrying U+00A0 or
// U+3000).
std::string_view trimSpace(std::string_view text);
inline std::string trimmed(std::string_view text) { return std::string(trimSpace(text)); }

// ASCII lower-casing; protocol, scheme and icon names are ASCII words.
using toolkit::asciiLower;

// Decodes the UTF-8 sequence at `i` into `cp`; returns its length, or 0 when
// the bytes there are not a valid, shortest-form sequence.
size_t decodeUtf8(std::string_view text, size_t i, char32_t& cp);

// Characters of a UTF-8 text: each code point counts one, and so does each
// byte that is not part of a valid sequence.
size_t utf8Length(std::string_view text);

// Splits at every occurrence of `sep` (a text without it is one piece).
std::vector<std::string_view> splitOn(std::string_view text, char sep);

}  // namespace dv::ai
