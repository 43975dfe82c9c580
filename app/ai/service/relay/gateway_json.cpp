/*
 * Writes JSON text in one fixed form and scans raw JSON without building a tree. appendMarshalJson
 * walks a parsed value, while appendCompactJson rewrites text that is already JSON. The scanners
 * work on indexes into the caller's text, and rawJsonMembers uses them to step through an object.
 * They do not validate, so a parser has to have accepted the text first.
 */
#include "app/ai/service/relay/gateway_json.h"

#include <cmath>

#include "app/ai/service/json_util.h"

namespace dv::ai {

// Recurses into arrays and objects and appends to the one buffer, so nested values need no strings
// of their own.
void appendMarshalJson(std::string& out, const nlohmann::json& value) {
    using T = nlohmann::json::value_t;
    switch (value.type()) {
        case T::null:
        case T::discarded: out += "null"; return;
        case T::boolean: out += value.get<bool>() ? "true" : "false"; return;
        case T::number_integer: out += std::to_string(value.get<int64_t>()); return;
        case T::number_unsigned: out += std::to_string(value.get<uint64_t>()); return;
        case T::number_float: {
            double d = value.get<double>();
            out += std::isfinite(d) ? formatJsonNumber(d) : "null";  // JSON has no such numbers
            return;
        }
        case T::string: appendJsonString(out, value.get_ref<const std::string&>()); return;
        case T::binary: out += "null"; return;
        case T::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ',';
                first = false;
                appendMarshalJson(out, item);
            }
            out += ']';
            return;
        }
        case T::object: {
            // nlohmann keeps members in a std::map: already in byte order.
            out += '{';
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ',';
                first = false;
                appendJsonString(out, it.key());
                out += ':';
                appendMarshalJson(out, it.value());
            }
            out += '}';
            return;
        }
    }
}

std::string marshalJson(const nlohmann::json& value) {
    std::string out;
    appendMarshalJson(out, value);
    return out;
}

void appendCompactJson(std::string& out, std::string_view raw) {
    bool inString = false;
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (inString) {
            if (c == '\\' && i + 1 < raw.size()) {
                out += c;
                out += raw[++i];
                continue;
            }
            if (c == '"') inString = false;
            if (c == '<' || c == '>' || c == '&') {
                appendJsonEscape(out, static_cast<unsigned char>(c));
                continue;
            }
            // U+2028 and U+2029: E2 80 A8 / E2 80 A9.
            if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < raw.size() &&
                static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
                (static_cast<unsigned char>(raw[i + 2]) == 0xA8 || static_cast<unsigned char>(raw[i + 2]) == 0xA9)) {
                appendJsonEscape(out, static_cast<unsigned char>(raw[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
                i += 2;
                continue;
            }
            out += c;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (c == '"') inString = true;
        out += c;
    }
}

// ---- raw scanning -----------------------------------------------------------

namespace {
bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t stringEnd(std::string_view s, size_t i) {  // i at the opening quote
    // The byte after a backslash is skipped, so an escaped quote is not taken for the end. An
    // unterminated string ends at s.size().
    for (++i; i < s.size(); ++i) {
        if (s[i] == '\\') ++i;
        else if (s[i] == '"') return i + 1;
    }
    return s.size();
}
}  // namespace

size_t jsonSkipSpace(std::string_view s, size_t i) {
    while (i < s.size() && isJsonSpace(s[i])) ++i;
    return i;
}

size_t jsonValueEnd(std::string_view s, size_t i) {
    if (i >= s.size()) return i;
    char c = s[i];
    if (c == '"') return stringEnd(s, i);
    if (c == '{' || c == '[') {
        // Braces and brackets share one counter, which is enough for valid text. Strings are
        // jumped over whole: in {"a":"}"} only the last brace brings depth back to 0.
        int depth = 0;
        for (size_t k = i; k < s.size(); ++k) {
            char ch = s[k];
            if (ch == '"') {
                // stringEnd gives the index after the closing quote; one less, because the loop's
                // ++k adds it again.
                k = stringEnd(s, k) - 1;
            } else if (ch == '{' || ch == '[') {
                ++depth;
            } else if (ch == '}' || ch == ']') {
                if (--depth == 0) return k + 1;
            }
        }
        return s.size();
    }
    size_t k = i;
    while (k < s.size() && !isJsonSpace(s[k]) && s[k] != ',' && s[k] != ']' && s[k] != '}' && s[k] != '{' &&
           s[k] != '[' && s[k] != '"')
        ++k;
    // At least one byte is consumed, so a caller that loops moves on even at a stray comma or
    // bracket.
    return k == i ? i + 1 : k;
}

// The views point into s, so the map must not be used after that text is gone. {"a": 1, "b": [2]}
// gives a as 1 and b as [2].
std::map<std::string, std::string_view> rawJsonMembers(std::string_view s) {
    std::map<std::string, std::string_view> out;
    size_t i = jsonSkipSpace(s, 0) + 1;  // past '{'
    while (true) {
        i = jsonSkipSpace(s, i);
        if (i >= s.size() || s[i] == '}') break;
        if (s[i] == ',') {
            ++i;
            continue;
        }
        size_t keyEnd = stringEnd(s, i);
        std::string key = nlohmann::json::parse(s.substr(i, keyEnd - i)).get<std::string>();
        i = jsonSkipSpace(s, keyEnd) + 1;  // past ':'
        i = jsonSkipSpace(s, i);
        size_t end = jsonValueEnd(s, i);
        out[key] = s.substr(i, end - i);
        i = end;
    }
    return out;
}

}  // namespace dv::ai
