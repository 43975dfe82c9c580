#pragma once
// Status words and quoted values in the system's messages: ASCII
// upper-casing (the stored words are ASCII) and the "%q" quoting.
#include <string>
#include <string_view>

namespace dv::toolkit {

constexpr char asciiUpperChar(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

inline std::string asciiUpper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = asciiUpperChar(c);
    return out;
}

// The text in double quotes with backslash escapes for quotes, backslashes
// and control characters (the "%q" of the system's messages).
inline std::string quotedText(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
            continue;
        }
        out.push_back(ch);
    }
    return out + "\"";
}

}  // namespace dv::toolkit
