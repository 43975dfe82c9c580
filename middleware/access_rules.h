#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dv::middleware {

// True for the two gateway routes that an API-key session may use: POST of a
// path ending in "/ai/gateway/log/page" or "/ai/gateway/token/statistics".
bool isAPITokenSessionAllowed(std::string_view method, std::string_view path);

// The seed menu path that guards a gateway administration path (read as
// received); nothing when the path is not one of the mapped routes.
std::optional<std::string> aiGatewayMenuPath(std::string_view path);

// What a route of "/sys/" or of an application group asks of the caller.
struct RouteAccess {
    enum class Kind {
        Refuse,     // no route of the group: refused
        Self,       // every signed-in account (own menu, own record)
        SelfOrMenu, // the caller's own record, else one of `menus`
        Menu,       // one of `menus`
    };
    Kind kind = Kind::Refuse;
    std::vector<std::string> menus;
};

// The menu rule of a request path (as received, any letter case, with or
// without a trailing slash). Paths outside "/sys/" and "/ai-applications/"
// give Refuse.
RouteAccess rbacRouteAccess(std::string_view path);

// For SelfOrMenu routes: true when the JSON body names only the caller's
// own user record ("id" of an update, or every element of "ids" of a
// password reset). Keys are matched as the body decoder matches them,
// without regard to letter case; a body with two spellings of one key is
// not taken as the caller's own.
bool bodyNamesOnlyCaller(std::string_view path, std::string_view body, int64_t callerId);

}  // namespace dv::middleware
