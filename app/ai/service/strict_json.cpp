#include "app/ai/service/strict_json.h"

#include "core/error.h"

namespace dv::ai {

namespace {
bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view s, size_t i) {
    while (i < s.size() && isJsonSpace(s[i])) ++i;
    return i;
}

// End of the value that starts at i (not validated; the parser does that).
size_t valueEnd(std::string_view s, size_t i) {
    if (i >= s.size()) return i;
    char c = s[i];
    if (c == '{' || c == '[') {
        int depth = 0;
        bool inString = false;
        for (size_t k = i; k < s.size(); ++k) {
            char ch = s[k];
            if (inString) {
                if (ch == '\\') ++k;
                else if (ch == '"') inString = false;
            } else if (ch == '"') {
                inString = true;
            } else if (ch == '{' || ch == '[') {
                ++depth;
            } else if (ch == '}' || ch == ']') {
                if (--depth == 0) return k + 1;
            }
        }
        return s.size();
    }
    if (c == '"') {
        for (size_t k = i + 1; k < s.size(); ++k) {
            if (s[k] == '\\') ++k;
            else if (s[k] == '"') return k + 1;
        }
        return s.size();
    }
    size_t k = i;
    while (k < s.size() && !isJsonSpace(s[k]) && s[k] != ',' && s[k] != ']' && s[k] != '}' && s[k] != '{' &&
           s[k] != '[' && s[k] != '"')
        ++k;
    return k == i ? i + 1 : k;
}

[[noreturn]] void failAt(std::string_view s, size_t at) {
    if (at >= s.size()) throw Error("unexpected end of JSON input");
    std::string msg = "invalid character '";
    msg += s[at];
    msg += "' looking for beginning of value";
    throw Error(msg);
}

nlohmann::ordered_json parseValue(std::string_view s, size_t begin, size_t end) {
    try {
        return nlohmann::ordered_json::parse(s.substr(begin, end - begin));
    } catch (const nlohmann::json::parse_error& e) {
        size_t at = begin + (e.byte > 0 ? e.byte - 1 : 0);
        failAt(s, at < end ? at : end);
    } catch (const nlohmann::json::exception& e) {
        throw Error(std::string("json: ") + e.what());
    }
}

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}
}  // namespace

nlohmann::ordered_json decodeStrictJSON(std::string_view text) {
    size_t start = skipSpace(text, 0);
    if (start >= text.size()) throw Error("EOF");
    size_t end = valueEnd(text, start);
    auto value = parseValue(text, start, end);
    size_t next = skipSpace(text, end);
    if (next >= text.size()) return value;
    size_t secondEnd = valueEnd(text, next);
    parseValue(text, next, secondEnd);
    throw Error("unexpected EOF");
}

const nlohmann::ordered_json* findField(const nlohmann::ordered_json& object, std::string_view field) {
    if (!object.is_object()) return nullptr;
    const nlohmann::ordered_json* found = nullptr;
    // The last matching key wins, as with a repeated key.
    for (auto it = object.begin(); it != object.end(); ++it)
        if (equalFold(it.key(), field)) found = &it.value();
    return found;
}

void rejectUnknownFields(const nlohmann::ordered_json& object, std::initializer_list<std::string_view> known) {
    if (!object.is_object()) return;
    for (auto it = object.begin(); it != object.end(); ++it) {
        bool ok = false;
        for (auto name : known)
            if (equalFold(it.key(), name)) ok = true;
        if (!ok) throw Error("json: unknown field \"" + it.key() + "\"");
    }
}

}  // namespace dv::ai
