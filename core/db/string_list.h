/*
 * Converts a vector of strings to and from both the JSON text of a column and an array inside a
 * JSON document; stored text that cannot be read becomes an empty list, while a document of the
 * wrong shape is refused.
 */
#pragma once
// A list of texts kept in one text column as a JSON array; JSON shows the
// list itself. Include it where a record declares such a column.
#include <string>
#include <vector>

#include "core/db/record.h"

namespace dv::db::detail {

template <>
struct Field<std::vector<std::string>> {
    static constexpr Type autoType = Type::String;
    static Value toValue(const std::vector<std::string>& v) { return Value(nlohmann::json(v).dump()); }
    // The view borrows `scratch`, which must stay alive and unchanged until the value is bound.
    static ValueView toView(const std::vector<std::string>& v, std::string& scratch) {
        scratch = nlohmann::json(v).dump();
        return {std::string_view(scratch)};
    }
    static bool isZero(const std::vector<std::string>& v) { return v.empty(); }
    // Parsing without exceptions yields a discarded value on bad text, which is no array and so
    // leaves the list empty. Elements of other types are skipped: ["a",1,"b"] reads as a, b.
    static void fromText(std::vector<std::string>& out, std::optional<std::string_view> t) {
        out.clear();
        if (!t || t->empty()) return;
        auto j = nlohmann::json::parse(*t, nullptr, false);
        if (!j.is_array()) return;
        for (const auto& e : j)
            if (e.is_string()) out.push_back(e.get<std::string>());
    }
    static void toJson(nlohmann::json& j, const std::vector<std::string>& v, bool) { j = v; }
    static void appendJson(std::string& out, const std::vector<std::string>& v, bool, bool replaceInvalid) {
        out += '[';
        for (size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out += ',';
            toolkit::appendDumpedString(out, v[i], replaceInvalid);
        }
        out += ']';
    }
    static void fromJson(const nlohmann::json& j, std::vector<std::string>& out, bool) {
        if (!j.is_array()) throw Error("expected a list of texts");
        // Collected aside, so a refused element leaves `out` as it was.
        std::vector<std::string> items;
        for (const auto& e : j) {
            if (!e.is_string()) throw Error("expected a list of texts");
            items.push_back(e.get<std::string>());
        }
        out = std::move(items);
    }
};

}  // namespace dv::db::detail
