/*
 * Writes JSON strings and numbers as text, appending strings byte by byte with escapes and
 * choosing between plain and exponent form for numbers.
 */
#include "app/ai/service/json_util.h"

#include "toolkit/strings.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace dv::ai {

// Writes the low 16 bits, four at a time from the top, so the code must not exceed 0xFFFF. For
// 0x3C the digits are 0, 0, 3 and c.
void appendJsonEscape(std::string& out, char32_t code) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    out += kHex[(code >> 12) & 0xF];
    out += kHex[(code >> 8) & 0xF];
    out += kHex[(code >> 4) & 0xF];
    out += kHex[code & 0xF];
}

// Appends to what out already holds.
void appendJsonString(std::string& out, std::string_view text) {
    out += '"';
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '<': case '>': case '&': appendJsonEscape(out, c); break;
                default:
                    if (c < 0x20) appendJsonEscape(out, c);
                    else out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        char32_t cp = 0;
        size_t len = toolkit::decodeUtf8(text, i, cp);
        if (len == 0) {
            // Just one byte is skipped, so decoding resumes at the next one and each undecodable
            // byte gives its own replacement.
            out += "\\ufffd";
            ++i;
        } else if (cp == 0x2028 || cp == 0x2029) {
            appendJsonEscape(out, cp);
            i += len;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    out += '"';
}

std::string jsonString(std::string_view text) {
    std::string out;
    appendJsonString(out, text);
    return out;
}

std::string formatJsonNumber(double value) {
    char buf[64];
    double abs = std::fabs(value);
    // Zero is excluded because it lies below 1e-6 but is written plainly.
    bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
    auto res = std::to_chars(buf, buf + sizeof buf, value,
                             exponent ? std::chars_format::scientific : std::chars_format::fixed);
    std::string out(buf, res.ptr);
    if (exponent) {
        // "e-07" -> "e-7"; positive exponents keep their two digits.
        size_t n = out.size();
        // to_chars writes at least two exponent digits. In "5e-07" the 0 is removed; "1e-10" has a
        // 1 there and stays.
        if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
    }
    return out;
}

}  // namespace dv::ai
