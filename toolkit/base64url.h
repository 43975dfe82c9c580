#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace dv::toolkit {

// URL-safe Base64 ("-" and "_") without padding.
std::string base64RawUrlEncode(std::string_view bytes);
// Refuses padding, characters outside the alphabet and impossible lengths.
std::optional<std::string> base64RawUrlDecode(std::string_view text);

}  // namespace dv::toolkit
