/*
 * Appends YAML line by line to one output string, with the current depth setting the indentation
 * of each line. begin() and end() move that depth, and the other writers add an entry or comment
 * at it and return the writer for chaining. Text values either go straight through quote() or
 * first through needsQuotes(), which leaves a value plain only if none of its tests match. Nothing
 * already written is revisited, so call order is document order.
 */
#include "toolkit/yaml_writer.h"

#include <array>
#include <cstdio>

#include "toolkit/strings.h"

namespace dv::toolkit {

std::string YamlWriter::quote(std::string_view v) {
    std::string q;
    q.reserve(v.size() + 2);
    q.push_back('"');
    for (std::size_t i = 0; i < v.size(); ++i) {
        auto c = static_cast<unsigned char>(v[i]);
        switch (c) {
            case '"': q += "\\\""; continue;
            case '\\': q += "\\\\"; continue;
            case '\n': q += "\\n"; continue;
            case '\r': q += "\\r"; continue;
            case '\t': q += "\\t"; continue;
            default: break;
        }
        // C0 controls and DEL, and the code points that YAML 1.1 readers take
        // as line breaks (NEL, LS, PS) or drop (BOM), are escaped.
        unsigned cp = 0;
        // Length in bytes of the sequence to escape; 0 means the byte is copied as it is. Other
        // multi-byte UTF-8 thus passes through one byte at a time.
        std::size_t len = 0;
        if (c < 0x20 || c == 0x7F) {
            cp = c, len = 1;
        } else if (c == 0xC2 && i + 1 < v.size() && static_cast<unsigned char>(v[i + 1]) == 0x85) {
            cp = 0x85, len = 2;
        } else if (c == 0xE2 && i + 2 < v.size() && static_cast<unsigned char>(v[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(v[i + 2]) == 0xA8 || static_cast<unsigned char>(v[i + 2]) == 0xA9)) {
            cp = static_cast<unsigned char>(v[i + 2]) == 0xA8 ? 0x2028 : 0x2029, len = 3;
        } else if (c == 0xEF && i + 2 < v.size() && static_cast<unsigned char>(v[i + 1]) == 0xBB &&
                   static_cast<unsigned char>(v[i + 2]) == 0xBF) {
            cp = 0xFEFF, len = 3;
        }
        if (len == 0) {
            q.push_back(static_cast<char>(c));
            continue;
        }
        // A backslash, "u", four hex digits and the NUL take 7 bytes, as cp never exceeds 0xFEFF.
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04X", cp);
        q += buf;
        // The loop header adds the last step: for the three bytes of U+2028, i moves by 2 here and
        // by 1 there.
        i += len - 1;
    }
    q.push_back('"');
    return q;
}

namespace {

// Words that YAML 1.1 or 1.2 readers resolve to booleans, null or special
// numbers, and the 1.1 merge and value keys.
bool reservedWord(std::string_view v) {
    static constexpr std::array<std::string_view, 22> words = {
        "true", "false", "yes", "no",   "on",   "off",  "y",     "n",     "null", "~",     "<<",
        "=",    ".inf", "-.inf", "+.inf", ".nan", "inf", "-inf", "+inf", "nan",  ".infinity", "-.infinity"};
    // Lower-casing first lets one entry cover "NO", "No" and "no".
    std::string lower = asciiLower(v);
    for (auto w : words)
        if (lower == w) return true;
    return false;
}

// Anything a reader might take for a number, a date or a sexagesimal
// value: an optional sign, then a digit or ".", then only characters that
// number forms use, at least one of them a digit.
bool numberLike(std::string_view v) {
    std::string_view rest = v;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
    if (rest.empty()) return false;
    if (!(rest.front() >= '0' && rest.front() <= '9') && rest.front() != '.') return false;
    // Without a digit it is no number, so "..." and ".e" stop here.
    if (rest.find_first_of("0123456789") == std::string_view::npos) return false;
    // The test is deliberately broad, since needless quotes do not change the value. "2024-01-02",
    // "0x1F", "1e5" and "12:30" pass, and so does "1.2.3"; "10 apples" fails at "p".
    for (char c : rest) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == 'x' ||
                  c == 'X' || c == 'o' || c == 'O' || c == '.' || c == '_' || c == ':' || c == '+' || c == '-' ||
                  c == 'T' || c == 't' || c == 'Z' || c == 'z' || c == ' ';
        if (!ok) return false;
    }
    return true;
}

bool needsQuotes(std::string_view v) {
    // A plain empty value would read back as null.
    if (v.empty()) return true;
    // Readers strip spaces around a plain scalar, so they survive only inside quotes.
    if (v.front() == ' ' || v.back() == ' ') return true;
    if (reservedWord(v) || numberLike(v)) return true;
    // Indicators that open something other than a plain scalar.
    static constexpr std::string_view always = "[]{},#&*!|>'\"%@`";
    if (always.find(v.front()) != std::string_view::npos) return true;
    // These three act as indicators only when alone or before a space: "- a" is quoted, "-a" stays
    // plain.
    if ((v.front() == '-' || v.front() == '?' || v.front() == ':') && (v.size() == 1 || v[1] == ' ')) return true;
    if (v.back() == ':') return true;
    // A colon or hash inside a word is harmless, so "a:b" and "a#b" pass, while "a: b" would read
    // as a map and "a #b" would lose its tail to a comment.
    if (v.find(": ") != std::string_view::npos || v.find(" #") != std::string_view::npos) return true;
    // At the start of a line these mark document boundaries.
    if (v.starts_with("---") || v.starts_with("...")) return true;
    for (std::size_t i = 0; i < v.size(); ++i) {
        auto c = static_cast<unsigned char>(v[i]);
        if (c < 0x20 || c == 0x7F) return true;
    }
    // NEL, LS, PS and BOM: line breaks or dropped bytes to YAML 1.1 readers.
    for (std::string_view odd : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xEF\xBB\xBF"})
        if (v.find(odd) != std::string_view::npos) return true;
    return false;
}

}  // namespace

std::string YamlWriter::plainOrQuoted(std::string_view value) {
    return needsQuotes(value) ? quote(value) : std::string(value);
}

void YamlWriter::key(std::string_view k) {
    // Two spaces for each open map. The key itself is appended without quoting or checks.
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
    out_.append(k);
    out_ += ":";
}

YamlWriter& YamlWriter::comment(std::string_view text) {
    size_t start = 0;
    // With "<=" an empty text still gives one "# " line, and a trailing newline gives a last empty
    // one. For "a\nb", start goes 0, 2, 4 and the loop ends after two lines.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
        out_ += "# ";
        out_.append(text.substr(start, end - start));
        out_ += "\n";
        start = end + 1;
    }
    return *this;
}

YamlWriter& YamlWriter::begin(std::string_view k) {
    key(k);
    out_ += "\n";
    // Raised after the key is written, so the key stays at the parent's indentation and only its
    // entries move in.
    ++depth_;
    return *this;
}

YamlWriter& YamlWriter::end() {
    // A surplus end() leaves the depth at 0, which keeps the indentation width from going
    // negative.
    if (depth_ > 0) --depth_;
    return *this;
}

YamlWriter& YamlWriter::text(std::string_view k, std::string_view value) {
    key(k);
    out_ += " ";
    out_ += quote(value);
    out_ += "\n";
    return *this;
}

YamlWriter& YamlWriter::integer(std::string_view k, int64_t value) {
    key(k);
    out_ += " ";
    out_ += std::to_string(value);
    out_ += "\n";
    return *this;
}

YamlWriter& YamlWriter::boolean(std::string_view k, bool value) {
    key(k);
    out_ += value ? " true\n" : " false\n";
    return *this;
}

YamlWriter& YamlWriter::scalar(std::string_view k, std::string_view value) {
    key(k);
    out_ += " ";
    out_ += plainOrQuoted(value);
    out_ += "\n";
    return *this;
}

YamlWriter& YamlWriter::sequence(std::string_view k, const std::vector<std::string>& items) {
    key(k);
    if (items.empty()) {
        // A bare key with no items below it would read as null rather than as an empty list.
        out_ += " []\n";
        return *this;
    }
    out_ += "\n";
    for (const auto& item : items) {
        // Items sit one level below their key without changing depth_: at depth 1 the key has 2
        // spaces and each dash has 4.
        out_.append(static_cast<std::size_t>(depth_) * 2 + 2, ' ');
        out_ += "- ";
        out_ += plainOrQuoted(item);
        out_ += "\n";
    }
    return *this;
}

}  // namespace dv::toolkit
