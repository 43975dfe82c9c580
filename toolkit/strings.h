#pragma once
// Text helpers shared by every layer. ASCII case rules for protocol texts
// (header names, JSON keys, protocol words), whatever the process locale;
// UTF-8 walking for texts people write. The three trims:
//   trimSpace       Unicode white space: names and values people type or paste
//   trimAsciiSpace  ASCII white space: protocol texts (headers, URLs, options)
//   trimChars       a given set (" \t" for HTTP's optional white space)
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace dv::toolkit {

constexpr char asciiLowerChar(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

inline std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = asciiLowerChar(c);
    return out;
}

constexpr bool iequals(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return asciiLowerChar(x) == asciiLowerChar(y); });
}

// The characters of `set` removed at both ends.
constexpr std::string_view trimChars(std::string_view s, std::string_view set) noexcept {
    while (!s.empty() && set.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
    while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    return s;
}

// Space, tab, line feed, vertical tab, form feed and carriage return removed
// at both ends.
constexpr std::string_view trimAsciiSpace(std::string_view s) noexcept { return trimChars(s, " \t\n\v\f\r"); }

// Unicode white space removed at both ends of a UTF-8 text, U+00A0 and
// U+3000 included (administration forms are often pasted from documents
// carrying them). Bytes that are not valid UTF-8 are not space.
std::string_view trimSpace(std::string_view text);

// Decodes the UTF-8 sequence at `i` into `cp`; returns its length, or 0 when
// the bytes there are not a valid, shortest-form sequence.
size_t decodeUtf8(std::string_view text, size_t i, char32_t& cp);

// Characters of a UTF-8 text: each code point counts one, and so does each
// byte that is not part of a valid sequence.
size_t utf8Length(std::string_view text);

// The text with each run of bytes that is not valid UTF-8 replaced by one
// U+FFFD, as PostgreSQL and JSON readers refuse such bytes.
std::string toValidUtf8(std::string_view text);

// The longest start of `text` of at most `maxChars` characters (counted as
// utf8Length counts them): what a varchar(maxChars) column of PostgreSQL or
// MySQL accepts. Never splits a valid sequence.
std::string_view utf8Prefix(std::string_view text, size_t maxChars);

// utf8Prefix of toValidUtf8(text), made once: what a clipped column stores.
// Plain ASCII, the common case, is a piece of `text` itself; other text is
// made in `scratch`, and the result is then all of it.
std::string_view clipUtf8(std::string_view text, size_t maxChars, std::string& scratch);

// The longest start of `text` of at most `maxBytes` bytes that does not end
// inside a multi-byte sequence.
std::string_view utf8PrefixBytes(std::string_view text, size_t maxBytes);

// Splits at every occurrence of `sep` (a text without it is one piece).
std::vector<std::string_view> splitOn(std::string_view text, char sep);

}  // namespace dv::toolkit
