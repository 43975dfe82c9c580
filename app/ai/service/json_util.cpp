#include "app/ai/service/json_util.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace dv::ai {

namespace {
constexpr char kHex[] = "0123456789abcdef";

void appendEscape(std::string& out, unsigned code) {
    out += "\\u";
    out += kHex[(code >> 12) & 0xF];
    out += kHex[(code >> 8) & 0xF];
    out += kHex[(code >> 4) & 0xF];
    out += kHex[code & 0xF];
}

// Length of the valid UTF-8 sequence at i, 0 when invalid.
size_t validSequence(std::string_view s, size_t i, unsigned& cp) {
    auto b0 = static_cast<unsigned char>(s[i]);
    size_t len;
    unsigned min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}
}  // namespace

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
                case '<': case '>': case '&': appendEscape(out, c); break;
                default:
                    if (c < 0x20) appendEscape(out, c);
                    else out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        unsigned cp = 0;
        size_t len = validSequence(text, i, cp);
        if (len == 0) {
            out += "\\ufffd";
            ++i;
        } else if (cp == 0x2028 || cp == 0x2029) {
            appendEscape(out, cp);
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
    bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
    auto res = std::to_chars(buf, buf + sizeof buf, value,
                             exponent ? std::chars_format::scientific : std::chars_format::fixed);
    std::string out(buf, res.ptr);
    if (exponent) {
        // "e-07" -> "e-7"; positive exponents keep their two digits.
        size_t n = out.size();
        if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
    }
    return out;
}

}  // namespace dv::ai
