/*
 * Produces compact JSON text by two routes: appendMarshalJson() walks a parsed value recursively,
 * and appendCompactJson() copies raw text in one pass, dropping whitespace between tokens without
 * parsing. Both append to the caller's string, so a nested value continues where its parent
 * stopped and existing content is kept.
 */
#include "app/ai/service/gateway_json.h"

#include <cmath>

#include "app/ai/service/json_util.h"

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

}  // namespace

void appendMarshalJson(std::string& out, const nlohmann::json& value) {
    using T = nlohmann::json::value_t;
    switch (value.type()) {
        case T::null:
        case T::discarded: out += "null"; return;
        case T::boolean: out += value.get<bool>() ? "true" : "false"; return;
        case T::number_integer: out += std::to_string(value.get<int64_t>()); return;
        // Kept apart from signed integers, since values above 2^63-1 would not fit int64_t.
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
                appendEscape(out, static_cast<unsigned char>(c));
                continue;
            }
            // U+2028 and U+2029: E2 80 A8 / E2 80 A9.
            if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < raw.size() &&
                static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
                (static_cast<unsigned char>(raw[i + 2]) == 0xA8 || static_cast<unsigned char>(raw[i + 2]) == 0xA9)) {
                appendEscape(out, static_cast<unsigned char>(raw[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
                // Moves to the last of the three bytes; the loop's own ++i then steps past it.
                i += 2;
                continue;
            }
            out += c;
            continue;
        }
        // Outside strings whitespace carries no meaning; inside them it has already been copied by
        // the branch above.
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (c == '"') inString = true;
        out += c;
    }
}

}  // namespace dv::ai
