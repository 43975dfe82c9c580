#pragma once
// ASCII text helpers shared by the protocol code (header names, JSON keys,
// protocol words): the case rules of ASCII only, as those formats define
// them, whatever the process locale.
#include <algorithm>
#include <string>
#include <string_view>

namespace dv::toolkit {

constexpr char asciiLowerChar(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

inline std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = asciiLowerChar(c);
    return out;
}

// Header values' optional white space (spaces and tabs) removed at both ends.
constexpr std::string_view trimOws(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

constexpr bool iequals(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return asciiLowerChar(x) == asciiLowerChar(y); });
}

}  // namespace dv::toolkit
