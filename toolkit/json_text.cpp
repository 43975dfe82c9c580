/*
 * Appends JSON strings and integer members to a buffer the caller owns, and builds a json value
 * only for text that is not pure ASCII.
 */
#include "toolkit/json_text.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace dv::toolkit {

void appendDumpedString(std::string& out, std::string_view text, bool replaceInvalid) {
    // ASCII is escaped here; any other text goes through nlohmann itself,
    // which owns the rules for invalid UTF-8.
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) {
        using json = nlohmann::json;
        // dump() finishes its own string first, so a throw in strict mode leaves `out` unchanged.
        out += json(text).dump(-1, ' ', false,
                               replaceInvalid ? json::error_handler_t::replace : json::error_handler_t::strict);
        return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    // Room for the text and its two quotes; escapes may still make it grow.
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u00";
                    out += kHex[(c >> 4) & 0xF];
                    out += kHex[c & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

// Writes no comma and copies `name` unescaped, so the caller places separators and passes only
// names that need no escaping.
void appendDumpedMember(std::string& out, std::string_view name, int64_t value) {
    out += '"';
    out += name;
    out += "\":";
    out += std::to_string(value);
}

}  // namespace dv::toolkit
