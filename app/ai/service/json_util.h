#pragma once
#include <string>
#include <string_view>

namespace dv::ai {

// A JSON string literal as the stored texts of the gateway write it: "<", ">"
// and "&" as \u003c, \u003e, \u0026, U+2028 and U+2029 escaped, invalid
// UTF-8 replaced by U+FFFD.
void appendJsonString(std::string& out, std::string_view text);
std::string jsonString(std::string_view text);
// One such escape: \u followed by the code's four lower-case hex digits.
void appendJsonEscape(std::string& out, char32_t code);

// A JSON number in its shortest round-trip form: plain decimals ("10",
// "2.5", "0.000002") from 1e-6 up to 1e21, exponent notation outside that
// range ("5e-7", "1e+21").
std::string formatJsonNumber(double value);

}  // namespace dv::ai
