/*
 * Decides from method, path and body alone what a request needs, without reading grants or claims.
 * rbacRouteAccess sorts a path into a RouteAccess; for its SelfOrMenu result the middleware then
 * asks bodyNamesOnlyCaller whether the body stays within the caller's own record. Gateway paths go
 * through aiGatewayMenuPath instead. A path that no rule matches comes out as Refuse, nullopt or
 * false, so it stays closed until a rule is added.
 */
#include "middleware/access_rules.h"
#include "core/http/context.h"
#include "toolkit/strings.h"

#include <nlohmann/json.hpp>

namespace dv::middleware {

namespace {

// The size test comes first because the subtraction is unsigned and would wrap for a path shorter
// than the suffix.
bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// "x" itself or anything below "x/".
bool under(std::string_view rest, std::string_view name) {
    // The slash test keeps sibling names apart: "token/save" is under "token", while
    // "token-tag/save" is not, since the character after "token" is '-'.
    return rest == name || (rest.size() > name.size() && rest.substr(0, name.size()) == name && rest[name.size()] == '/');
}

// The key of `object` that equals `name` without regard to case, when there
// is exactly one.
const nlohmann::json* soleKey(const nlohmann::json& object, std::string_view name) {
    // `name` must already be lower case, as only the key is folded. The result points into
    // `object` and lives no longer than it does.
    const nlohmann::json* found = nullptr;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (toolkit::asciiLower(it.key()) == name) {
            if (found != nullptr) return nullptr;
            found = &it.value();
        }
    }
    return found;
}

// Ids travel as decimal strings: for caller 42 only "42" matches, not the number 42 and not "042".
bool isCaller(const nlohmann::json& v, int64_t callerId) {
    return v.is_string() && v.get_ref<const std::string&>() == std::to_string(callerId);
}

}  // namespace

bool isAPITokenSessionAllowed(std::string_view method, std::string_view path) {
    return method == "POST" && (endsWith(path, "/ai/gateway/log/page") || endsWith(path, "/ai/gateway/token/statistics"));
}

std::optional<std::string> aiGatewayMenuPath(std::string_view path) {
    static constexpr std::string_view marker = "/ai/gateway/";
    const size_t at = path.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = path.substr(at + marker.size());
    // Drops one extra slash, so "/ai/gateway//provider" maps like "/ai/gateway/provider".
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest == "summary" || rest == "chat" || rest == "chat/stream") return "/ai-gateway/overview";
    if (under(rest, "provider")) return "/ai-gateway/providers";
    if (under(rest, "channel-account")) return "/ai-gateway/channel-accounts";
    if (under(rest, "channel")) return "/ai-gateway/channels";
    if (under(rest, "token") || under(rest, "token-tag")) return "/ai-gateway/tokens";
    if (under(rest, "proxy")) return "/ai-gateway/proxies";
    if (under(rest, "log")) return "/ai-gateway/logs";
    return std::nullopt;
}

RouteAccess rbacRouteAccess(std::string_view rawPath) {
    using K = RouteAccess::Kind;
    std::string path = toolkit::asciiLower(rawPath);
    while (path.size() > 1 && path.back() == '/') path.pop_back();

    // The group is the earliest group prefix in the path: the API base in
    // front of it may be any context path.
    static constexpr std::string_view marker = "/sys/";
    // With no "/sys/" in the path `at` is npos, which is larger than any position, so the `g < at`
    // test below then holds for every group found.
    size_t at = path.find(marker);
    for (const char* app : {"code-review", "remote-agent", "wechat-bot"}) {
        const std::string group = std::string("/ai-applications/") + app;
        const size_t g = path.find(group);
        // Wraps when `g` is npos; the condition below tests `g` before it uses `end`.
        const size_t end = g + group.size();
        if (g != std::string::npos && g < at && (end == path.size() || path[end] == '/')) return {K::Menu, {group}};
    }
    if (at == std::string::npos) return {};
    const std::string_view rest = std::string_view(path).substr(at + marker.size());
    // Exact routes must be tested before the under() rules: "user/info" would otherwise need the
    // "/settings/users" menu.
    if (rest == "user/info" || rest == "resource/list-menu") return {K::Self, {}};
    if (rest == "user/update" || rest == "user/reset-password") return {K::SelfOrMenu, {"/settings/users"}};
    // The user editor picks roles, the role editor picks menu entries.
    if (rest == "role/list") return {K::Menu, {"/settings/users", "/settings/roles"}};
    if (rest == "resource/list-tree") return {K::Menu, {"/settings/roles", "/settings/menus"}};
    if (under(rest, "user")) return {K::Menu, {"/settings/users"}};
    if (under(rest, "role")) return {K::Menu, {"/settings/roles"}};
    if (under(rest, "resource") || under(rest, "resource-api")) return {K::Menu, {"/settings/menus"}};
    return {};
}

bool bodyNamesOnlyCaller(std::string_view path, std::string_view body, int64_t callerId) {
    nlohmann::json j;
    if (!http::parseJson(body, j) || !j.is_object()) return false;
    std::string p = toolkit::asciiLower(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    // The path is folded and trimmed as in rbacRouteAccess, so both see the same route in
    // "/sys/User/Update/".
    if (endsWith(p, "/user/update")) {
        const auto* id = soleKey(j, "id");
        return id != nullptr && isCaller(*id, callerId);
    }
    if (endsWith(p, "/user/reset-password")) {
        const auto* ids = soleKey(j, "ids");
        // An empty list is refused here, since the loop below would find no foreign id and return
        // true.
        if (ids == nullptr || !ids->is_array() || ids->empty()) return false;
        for (const auto& v : *ids) {
            if (!isCaller(v, callerId)) return false;
        }
        return true;
    }
    return false;
}

}  // namespace dv::middleware
