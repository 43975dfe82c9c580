/*
 * Reads model lists and account mappings, and resolves a requested model to its upstream name.
 * Text beginning with "{" is a JSON mapping, other text a comma list. The parsing core reports
 * errors through a pointer, so the parser that throws and the resolver that answers "unresolved"
 * share it.
 */
#include "app/ai/service/model_list.h"

#include <set>

#include "app/ai/service/json_util.h"
#include "toolkit/strings.h"
#include "core/error.h"

namespace dv::ai {

namespace {
const char* const kMsgMappingJson = "账户模型映射 JSON 格式错误";
const char* const kMsgMappingEmptyName = "账户模型映射名称不能为空";

bool tryParseMapping(std::string_view text, AccountModelMapping& out, const char*& error) {
    auto stripped = toolkit::trimSpace(text);
    out.clear();
    if (stripped.empty()) return true;
    if (stripped.front() != '{') {
        // A plain name maps to itself, so "a, *" becomes a->a and *->*.
        for (auto& name : splitModels(stripped)) out[name] = name;
        return true;
    }
    nlohmann::json doc = nlohmann::json::parse(stripped, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        error = kMsgMappingJson;
        return false;
    }
    // Types are checked over the whole object before names, so {"a":"","b":1} reports the JSON
    // error, not the empty name.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (auto& [key, value] : doc.items()) {
        if (!value.is_string() && !value.is_null()) {
            error = kMsgMappingJson;
            return false;
        }
        // Null becomes empty text and is then refused as an empty name.
        pairs.emplace_back(key, value.is_string() ? value.get<std::string>() : std::string());
    }
    for (auto& [key, value] : pairs) {
        auto k = toolkit::trimSpace(key);
        auto v = toolkit::trimSpace(value);
        if (k.empty() || v.empty()) {
            error = kMsgMappingEmptyName;
            return false;
        }
        // Trimmed keys can collide; the one iterated later wins, so {" a":"x","a":"y"} keeps a->y.
        out[std::string(k)] = std::string(v);
    }
    return true;
}
}  // namespace

std::vector<std::string> splitModels(std::string_view text) {
    std::vector<std::string> out;
    for (auto part : toolkit::splitOn(text, ',')) {
        auto entry = toolkit::trimSpace(part);
        if (!entry.empty()) out.emplace_back(entry);
    }
    return out;
}

bool containsModel(std::string_view list, std::string_view model) {
    auto l = toolkit::trimSpace(list);
    auto m = toolkit::trimSpace(model);
    if (l.empty() || m.empty()) return true;
    // A malformed mapping allows nothing, while "{}" allows every model.
    if (l.front() == '{') return resolveAccountModel(l, std::string(m)).resolved;
    for (auto part : toolkit::splitOn(l, ',')) {
        auto entry = toolkit::trimSpace(part);
        if (entry == "*" || entry == m) return true;
    }
    return false;
}

AccountModelMapping parseAccountModelMappings(std::string_view text) {
    AccountModelMapping mapping;
    const char* error = nullptr;
    if (!tryParseMapping(text, mapping, error)) throw Error(error);
    return mapping;
}

std::string formatAccountModels(const AccountModelMapping& mapping) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : mapping) {
        if (!first) out += ',';
        first = false;
        appendJsonString(out, key);
        out += ':';
        appendJsonString(out, value);
    }
    out += '}';
    return out;
}

std::string normalizeAccountModels(std::string_view text) {
    return formatAccountModels(parseAccountModelMappings(text));
}

ResolvedModel resolveAccountModel(std::string_view mapping, const std::string& requested) {
    AccountModelMapping parsed;
    const char* error = nullptr;
    // Malformed text hands the requested name back but marks it unresolved; an empty mapping
    // passes the name through as resolved.
    if (!tryParseMapping(mapping, parsed, error)) return {requested, false};
    if (parsed.empty()) return {requested, true};
    if (auto it = parsed.find(requested); it != parsed.end()) return {it->second, true};
    auto star = parsed.find("*");
    if (star == parsed.end()) return {std::string(), false};
    // "*" mapped to itself keeps the requested name; mapped to "x" it sends every model without
    // its own key to "x".
    if (star->second == "*") return {requested, true};
    return {star->second, true};
}

std::vector<std::string> accountGatewayModels(std::string_view mapping) {
    auto parsed = parseAccountModelMappings(mapping);
    std::vector<std::string> out;
    out.reserve(parsed.size());
    for (auto& [key, value] : parsed) out.push_back(key);
    return out;
}

std::vector<std::string> uniqueStrings(const std::vector<std::string>& names) {
    // The set both removes duplicates and gives the byte order.
    std::set<std::string> seen;
    for (const auto& name : names) {
        auto n = toolkit::trimSpace(name);
        if (!n.empty()) seen.emplace(n);
    }
    return {seen.begin(), seen.end()};
}

}  // namespace dv::ai
