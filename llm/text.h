#pragma once
// ASCII text helpers of the LLM client (header names, protocol words, URLs).
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "toolkit/strings.h"

namespace dv::llm::text {

using toolkit::iequals;

inline std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

}  // namespace dv::llm::text
