#include "app/sys/router/router.h"

#include "app/sys/api/handlers.h"

namespace dv::sys {

void InitWebRouter(http::Group& base) {
    base.get("captcha", WebApi::Captcha);
    base.post("public-key", WebApi::PublicKey);
    base.post("login", WebApi::Login);
    base.post("token-authorize", WebApi::AuthorizeToken);
    base.post("refresh-token", WebApi::RefreshToken);
    base.post("test-http-push", WebApi::TestHttpPush);
}

void InitUserRouter(http::Group& sys) {
    http::Group g = sys.group("user");
    g.post("assign-set", UserApi::AssignSet);
    g.post("delete", UserApi::Delete);
    g.post("update", UserApi::Update);
    g.post("reset-password", UserApi::ResetPassword);
    g.post("assign-roles", UserApi::AssignRoles);
    g.get("get", UserApi::Get);
    g.get("info", UserApi::Info);
    g.post("list", UserApi::List);
    g.post("page", UserApi::Page);
}

void InitRoleRouter(http::Group& sys) {
    http::Group g = sys.group("role");
    g.post("resource-set", RoleApi::ResourceSet);
    g.post("delete", RoleApi::Delete);
    g.post("update", RoleApi::Update);
    g.get("get", RoleApi::Get);
    g.post("list", RoleApi::List);
    g.post("page", RoleApi::Page);
}

void InitResourceRouter(http::Group& sys) {
    http::Group g = sys.group("resource");
    g.post("create", ResourceApiHandlers::Create);
    g.post("delete", ResourceApiHandlers::Delete);
    g.post("update", ResourceApiHandlers::Update);
    g.get("get", ResourceApiHandlers::Get);
    g.post("list-menu", ResourceApiHandlers::ListMenu);
    g.post("list-tree", ResourceApiHandlers::ListTree);
}

void InitResourceApiRouter(http::Group& sys) {
    http::Group g = sys.group("resource-api");
    g.post("create", ResourceApiApi::Create);
    g.post("delete", ResourceApiApi::Delete);
    g.post("update", ResourceApiApi::Update);
    g.post("list", ResourceApiApi::List);
}

}  // namespace dv::sys
