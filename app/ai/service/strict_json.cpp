/*
 * Parses request text as a single JSON value and looks up or checks its field names.
 * decodeStrictJSON finds the bounds of the value first and hands only that slice to the parser, so
 * error positions are shifted back to the full text before they are reported. The two field
 * helpers then work on the parsed object.
 */
#include "app/ai/service/strict_json.h"

#include "app/ai/service/relay/gateway_json.h"
#include "core/error.h"
#include "toolkit/strings.h"

namespace dv::ai {

namespace {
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
        // The library counts bytes from 1 within the slice. With begin 2 and the slice "{x}", the
        // error at byte 2 gives 2 + 1 = 3, the "x" in the full text. A position past the slice is
        // clamped to its end, so a text cut short reports the end of input.
        size_t at = begin + (e.byte > 0 ? e.byte - 1 : 0);
        failAt(s, at < end ? at : end);
    } catch (const nlohmann::json::exception& e) {
        throw Error(std::string("json: ") + e.what());
    }
}

}  // namespace

nlohmann::ordered_json decodeStrictJSON(std::string_view text) {
    size_t start = jsonSkipSpace(text, 0);
    if (start >= text.size()) throw Error("EOF");
    size_t end = jsonValueEnd(text, start);
    auto value = parseValue(text, start, end);
    size_t next = jsonSkipSpace(text, end);
    if (next >= text.size()) return value;
    size_t secondEnd = jsonValueEnd(text, next);
    // Parsed only for its errors: "{} x" names the bad character, while "{} {}" gets through to
    // the throw below.
    parseValue(text, next, secondEnd);
    throw Error("unexpected EOF");
}

// The pointer refers into `object` and is valid only while that lives unchanged. With
// {"Name":1,"name":2} a search for "name" yields 2.
const nlohmann::ordered_json* findField(const nlohmann::ordered_json& object, std::string_view field) {
    if (!object.is_object()) return nullptr;
    const nlohmann::ordered_json* found = nullptr;
    // The last matching key wins, as with a repeated key.
    for (auto it = object.begin(); it != object.end(); ++it)
        if (toolkit::iequals(it.key(), field)) found = &it.value();
    return found;
}

void rejectUnknownFields(const nlohmann::ordered_json& object, std::initializer_list<std::string_view> known) {
    // A value that is not an object passes, so its type has to be checked elsewhere.
    if (!object.is_object()) return;
    for (auto it = object.begin(); it != object.end(); ++it) {
        bool ok = false;
        for (auto name : known)
            if (toolkit::iequals(it.key(), name)) ok = true;
        if (!ok) throw Error("json: unknown field \"" + it.key() + "\"");
    }
}

}  // namespace dv::ai
