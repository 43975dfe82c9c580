#pragma once
#include <string>
#include <string_view>

namespace dv::toolkit {

// Standard alphabet with padding, the standard alphabet without padding,
// and the URL-safe alphabet with and without padding.
std::string base64StdEncode(std::string_view bytes);
std::string base64RawStdEncode(std::string_view bytes);
std::string base64UrlEncode(std::string_view bytes);
std::string base64RawUrlEncode(std::string_view bytes);

// Decoders of the same four forms. Line breaks (CR, LF) are skipped; any
// other byte outside the form, or a wrong padding, throws dv::Error
// "illegal base64 data at input byte N".
std::string base64StdDecode(std::string_view text);
std::string base64RawStdDecode(std::string_view text);
std::string base64UrlDecode(std::string_view text);
std::string base64RawUrlDecode(std::string_view text);

}  // namespace dv::toolkit
