/*
 * Connects the URL paths of the system administration to handler methods. Each Init method picks
 * one handler object out of SysApiGroup and binds its methods to paths; the web routes go straight
 * onto the base group, the others into a subgroup of the group passed in. Single lookups use GET,
 * while changes and the list and page queries use POST.
 */
#include "app/sys/router/router.h"

namespace dv::sys {

// Takes the handler by reference, as the other Init methods do: a copy would end with this call,
// while the routes are used for as long as the server runs.
void SysRouter::InitWebRouter(http::Group& base, SysApiGroup& handlers) const {
    auto& api = handlers.webApi;
    base.get("captcha", http::bind(api, &WebApi::Captcha));
    base.post("public-key", http::bind(api, &WebApi::PublicKey));
    base.post("login", http::bind(api, &WebApi::Login));
    base.post("token-authorize", http::bind(api, &WebApi::AuthorizeToken));
    base.post("refresh-token", http::bind(api, &WebApi::RefreshToken));
    base.post("test-http-push", http::bind(api, &WebApi::TestHttpPush));
}

// The subgroup name and the route name join into the path, so "get" here is reached as
// /sys/user/get.
void SysRouter::InitUserRouter(http::Group& sys, SysApiGroup& handlers) const {
    auto& api = handlers.userApi;
    http::Group g = sys.group("user");
    g.post("assign-set", http::bind(api, &UserApi::AssignSet));
    g.post("delete", http::bind(api, &UserApi::Delete));
    g.post("update", http::bind(api, &UserApi::Update));
    g.post("reset-password", http::bind(api, &UserApi::ResetPassword));
    g.post("assign-roles", http::bind(api, &UserApi::AssignRoles));
    g.get("get", http::bind(api, &UserApi::Get));
    g.get("info", http::bind(api, &UserApi::Info));
    g.post("list", http::bind(api, &UserApi::List));
    g.post("page", http::bind(api, &UserApi::Page));
}

// Repeats route names of the user group, such as "get" and "page"; the "role" subgroup keeps them
// apart.
void SysRouter::InitRoleRouter(http::Group& sys, SysApiGroup& handlers) const {
    auto& api = handlers.roleApi;
    http::Group g = sys.group("role");
    g.post("resource-set", http::bind(api, &RoleApi::ResourceSet));
    g.post("delete", http::bind(api, &RoleApi::Delete));
    g.post("update", http::bind(api, &RoleApi::Update));
    g.get("get", http::bind(api, &RoleApi::Get));
    g.post("list", http::bind(api, &RoleApi::List));
    g.post("page", http::bind(api, &RoleApi::Page));
}

// Serves menu entries. The handler class is ResourceApiHandlers, because ResourceApi is already
// the name of a table record.
void SysRouter::InitResourceRouter(http::Group& sys, SysApiGroup& handlers) const {
    auto& api = handlers.resourceApi;
    http::Group g = sys.group("resource");
    g.post("create", http::bind(api, &ResourceApiHandlers::Create));
    g.post("delete", http::bind(api, &ResourceApiHandlers::Delete));
    g.post("update", http::bind(api, &ResourceApiHandlers::Update));
    g.get("get", http::bind(api, &ResourceApiHandlers::Get));
    g.post("list-menu", http::bind(api, &ResourceApiHandlers::ListMenu));
    g.post("list-tree", http::bind(api, &ResourceApiHandlers::ListTree));
}

// Serves the API rows attached to menu entries, a different handler from resourceApi above despite
// the similar name.
void SysRouter::InitResourceApiRouter(http::Group& sys, SysApiGroup& handlers) const {
    auto& api = handlers.resourceApiApi;
    http::Group g = sys.group("resource-api");
    g.post("create", http::bind(api, &ResourceApiApi::Create));
    g.post("delete", http::bind(api, &ResourceApiApi::Delete));
    g.post("update", http::bind(api, &ResourceApiApi::Update));
    g.post("list", http::bind(api, &ResourceApiApi::List));
}

// One shared object is enough, since SysRouter has no members and its methods are const.
const SysRouter& sysRouter() {
    static const SysRouter router;
    return router;
}

}  // namespace dv::sys
