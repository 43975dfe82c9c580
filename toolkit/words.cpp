/*
 * Builds the quoted form in one left-to-right pass. ASCII bytes are settled one at a time, while
 * anything higher goes through decodeUtf8, whose returned length decides how far the scan moves.
 */
#include "toolkit/words.h"

#include "toolkit/strings.h"

namespace dv::toolkit {

std::string quotedText(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    auto hexByte = [](std::string& out, const char* prefix, unsigned c) {
        out += prefix;
        out.push_back(hex[(c >> 4) & 15]);
        out.push_back(hex[c & 15]);
    };
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\a': out += "\\a"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\v': out += "\\v"; break;
                default:
                    if (c < 0x20 || c == 0x7F)
                        hexByte(out, "\\x", c);
                    else
                        out.push_back(static_cast<char>(c));
            }
            ++i;
            continue;
        }
        char32_t cp = 0;
        size_t len = decodeUtf8(s, i, cp);
        // A length of 0 means no sequence could be decoded here. Just this byte is escaped, so a
        // valid character right after it is still recognised: byte FF then "a" gives \xffa.
        if (len == 0) {
            hexByte(out, "\\x", c);
            ++i;
            continue;
        }
        if (cp >= 0x80 && cp <= 0x9F)
            hexByte(out, "\\u00", static_cast<unsigned>(cp));
        else
            out.append(s.substr(i, len));
        i += len;
    }
    return out + "\"";
}

}  // namespace dv::toolkit
