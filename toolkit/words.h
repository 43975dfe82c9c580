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

// The text in double quotes, escaped the way "%q" escapes it: quotes and
// backslashes get a backslash, ASCII controls their letter or "\xNN", C1
// controls "\u00NN", and bytes that are not UTF-8 "\xNN"; other Unicode
// stays as written. The one quoter of the system's messages.
std::string quotedText(std::string_view s);

}  // namespace dv::toolkit
