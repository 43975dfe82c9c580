#pragma once
// ASCII text helpers shared by the protocol code (header names, JSON keys,
// protocol words): the case rules of ASCII only, as those formats define
// them, whatever the process locale.
#include <algorithm>
#include <string_view>

namespace dv::toolkit {

constexpr char asciiLowerChar(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

constexpr bool iequals(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return asciiLowerChar(x) == asciiLowerChar(y); });
}

}  // namespace dv::toolkit
