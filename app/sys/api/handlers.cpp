/*
 * Turns HTTP requests into calls on the sys services and writes the JSON replies. On the usual
 * path a parser from core/api fills a local params object and returns an optional error; both then
 * go to api::execute with a lambda that makes the service call. Captcha and RefreshToken call
 * their service directly, because they answer failures in their own way. The handlers keep no
 * state between requests: they share only the service pointers, which sysApiGroup() wires up once.
 */
#include "app/sys/api/handlers.h"

#include "app/sys/model/request/requests.h"
#include "core/api/execute.h"
#include "core/api/parsers.h"
#include "core/api/response.h"
#include "core/error.h"
#include "core/log.h"
#include "middleware/auth.h"

namespace dv::sys {

namespace {

// Identity of the signed-in user, read from the token claims held for this context. Without claims
// it throws, so a handler that needs a caller fails instead of acting for a user with ID 0.
Caller caller(const http::Context& c) {
    const auto* claims = middleware::GetTokenClaims(c);
    if (claims == nullptr) throw Error("无法获取登录信息");
    return {claims->id, claims->username};
}

// Gathers what the sign-in calls want to know about the sender. The header value is turned into a
// std::string of its own.
ClientInfo client(const http::Context& c) { return {c.ip(), std::string(c.header("User-Agent"))}; }

}  // namespace

// --- sign-in -------------------------------------------------------------

void WebApi::Captcha(http::Context& c) const {
    // Failures reach the default error answer: HTTP 500, plain text.
    CaptchaResp data;
    // data is declared outside the try so that only the service call is guarded; building and
    // sending the answer comes after it.
    try {
        data = service->Captcha();
    } catch (const Error& e) {
        // Keeps the message but sets the code to 500. Exceptions that are not an Error are not
        // caught here and leave the handler as they are.
        throw Error(e.what(), 500);
    }
    api::ok(c, api::detail::toJson(data));
}

void WebApi::PublicKey(http::Context& c) const {
    // There is no input to parse, so 0 and std::nullopt merely fill the value and error arguments;
    // the lambda ignores its int.
    api::execute(c, [&](int) { return service->PublicKey(); }, 0, std::nullopt);
}

void WebApi::Login(http::Context& c) const {
    LoginParams p;
    auto err = api::bodyParserVerify(c, p, "用户登录");
    // Taken from the context up front, because the service needs it besides the body and the
    // lambda's parameter carries only the parsed params. The lambda captures it by reference, so
    // it has to run before this handler returns.
    const ClientInfo info = client(c);
    api::execute(c, [&](const LoginParams& v) { return service->Login(v, info); }, p, err);
}

void WebApi::AuthorizeToken(http::Context& c) const {
    TokenAuthorizationParams p;
    auto err = api::bodyParserVerify(c, p, "API Token authorization");
    const ClientInfo info = client(c);
    api::execute(c, [&](const TokenAuthorizationParams& v) { return service->AuthorizeToken(v, info); }, p, err);
}

// An unreadable body and any std::exception from the service end in the same api::failedRefresh
// answer, which receives only the context and therefore no cause. That is why api::execute is not
// used: it would be handed the individual error.
void WebApi::RefreshToken(http::Context& c) const {
    RefreshTokenParams p;
    if (api::bodyParserVerify(c, p, "刷新票据")) return api::failedRefresh(c);
    LoginResp data;
    try {
        data = service->RefreshToken(p, client(c));
    } catch (const std::exception&) {
        return api::failedRefresh(c);
    }
    api::ok(c, api::detail::toJson(data));
}

// Calls no service and parses nothing: the raw body goes to the log and the answer is "ok"
// whatever was sent.
void WebApi::TestHttpPush(http::Context& c) const {
    log::println("推送内容：" + c.body());
    api::ok(c, "ok");
}

// --- users ---------------------------------------------------------------

void UserApi::AssignSet(http::Context& c) const {
    UserAssignSetParams p;
    auto err = api::bodyParserVerify(c, p, "创建用户");
    // caller(c) is evaluated inside the lambda, so its missing-login Error is raised while
    // api::execute runs the call, not before it.
    api::execute(c, [&](const UserAssignSetParams& v) { return service->AssignSet(caller(c), v); }, p, err);
}

void UserApi::Delete(http::Context& c) const {
    IdsReq p;
    auto err = api::bodyParser(c, p, "删除用户");
    api::execute(c, [&](const IdsReq& v) { return service->Delete(v); }, p, err);
}

void UserApi::Update(http::Context& c) const {
    User u;
    auto err = api::bodyParserIdVerify(c, u, "用户信息");
    api::execute(c, [&](const User& v) { return service->Update(v); }, u, err);
}

void UserApi::ResetPassword(http::Context& c) const {
    ResetPasswordParams p;
    auto err = api::bodyParserVerify(c, p, "密码重置");
    api::execute(c, [&](const ResetPasswordParams& v) { return service->ResetPassword(v); }, p, err);
}

void UserApi::AssignRoles(http::Context& c) const {
    AssignRolesParams p;
    auto err = api::bodyParserVerify(c, p, "分配角色");
    api::execute(c, [&](const AssignRolesParams& v) { return service->AssignRoles(v); }, p, err);
}

void UserApi::Get(http::Context& c) const {
    int64_t id = 0;
    auto err = api::idParser(c, id);
    api::execute(c, [&](int64_t v) { return service->GetUserRespById(v); }, id, err);
}

// The ID comes from the token and not from the request, so users can read only their own record
// here; Get is the variant that takes an ID from the request.
void UserApi::Info(http::Context& c) const {
    api::execute(c, [&](int) { return nlohmann::json(service->GetUserInfo(caller(c).id)); }, 0, std::nullopt);
}

void UserApi::List(http::Context& c) const {
    UserParams p;
    // UserParams declares no required field, so the parser without the Verify step is enough. An
    // empty filter is a valid request.
    auto err = api::bodyParser(c, p, "用户列表");
    api::execute(c, [&](const UserParams& v) { return nlohmann::json(service->List(v)); }, p, err);
}

void UserApi::Page(http::Context& c) const {
    UserPageParams p;
    auto err = api::bodyParser(c, p, "用户分页");
    api::execute(c, [&](const UserPageParams& v) { return nlohmann::json(service->Page(v)); }, p, err);
}

// --- roles ---------------------------------------------------------------

void RoleApi::ResourceSet(http::Context& c) const {
    RoleResourceSetParams p;
    auto err = api::bodyParserVerify(c, p, "创建角色");
    // The service receives the caller along with the body, as in UserApi::AssignSet. Delete and
    // Update below hand over the body alone.
    api::execute(c, [&](const RoleResourceSetParams& v) { return service->ResourceSet(caller(c), v); }, p, err);
}

void RoleApi::Delete(http::Context& c) const {
    IdsReq p;
    auto err = api::bodyParser(c, p, "删除角色");
    api::execute(c, [&](const IdsReq& v) { return service->Delete(v); }, p, err);
}

void RoleApi::Update(http::Context& c) const {
    Role r;
    auto err = api::bodyParserIdVerify(c, r, "角色信息");
    api::execute(c, [&](const Role& v) { return service->Update(v); }, r, err);
}

void RoleApi::Get(http::Context& c) const {
    int64_t id = 0;
    auto err = api::idParser(c, id);
    api::execute(c, [&](int64_t v) { return service->GetRoleRespById(v); }, id, err);
}

void RoleApi::List(http::Context& c) const {
    RoleParams p;
    auto err = api::bodyParser(c, p, "角色列表");
    api::execute(c, [&](const RoleParams& v) { return nlohmann::json(service->List(v)); }, p, err);
}

void RoleApi::Page(http::Context& c) const {
    RolePageParams p;
    auto err = api::bodyParser(c, p, "角色分页");
    api::execute(c, [&](const RolePageParams& v) { return nlohmann::json(service->Page(v)); }, p, err);
}

// --- menus ---------------------------------------------------------------

void ResourceApiHandlers::Create(http::Context& c) const {
    ResourceCreateParams p;
    auto err = api::bodyParserVerify(c, p, "创建资源");
    api::execute(c, [&](const ResourceCreateParams& v) { return service->Create(caller(c), v); }, p, err);
}

void ResourceApiHandlers::Delete(http::Context& c) const {
    IdsReq p;
    auto err = api::bodyParser(c, p, "删除资源");
    api::execute(c, [&](const IdsReq& v) { return service->Delete(v); }, p, err);
}

void ResourceApiHandlers::Update(http::Context& c) const {
    Resource r;
    auto err = api::bodyParserIdVerify(c, r, "资源信息");
    api::execute(c, [&](const Resource& v) { return service->Update(v); }, r, err);
}

void ResourceApiHandlers::Get(http::Context& c) const {
    int64_t id = 0;
    auto err = api::idParser(c, id);
    api::execute(c, [&](int64_t v) { return nlohmann::json(service->GetById(v)); }, id, err);
}

void ResourceApiHandlers::ListMenu(http::Context& c) const {
    // As in UserApi::Info, the user is the one named by the token; the request cannot ask for
    // another user's menu.
    api::execute(c, [&](int) { return service->ListMenu(caller(c).id); }, 0, std::nullopt);
}

void ResourceApiHandlers::ListTree(http::Context& c) const {
    ResourceParams p;
    auto err = api::bodyParser(c, p, "资源树列表");
    api::execute(c, [&](const ResourceParams& v) { return service->ListTree(v); }, p, err);
}

// --- resource APIs -------------------------------------------------------

void ResourceApiApi::Create(http::Context& c) const {
    ResourceApiCreateParams p;
    auto err = api::bodyParserVerify(c, p, "创建资源权限API");
    // idJson turns the ID returned by the service into quoted text, so a new record 42 is answered
    // as "42" and can be sent back unchanged as an ID in later requests.
    api::execute(
        c, [&](const ResourceApiCreateParams& v) { return idJson(service->Create(caller(c), v)); }, p, err);
}

void ResourceApiApi::Delete(http::Context& c) const {
    IdsReq p;
    auto err = api::bodyParser(c, p, "删除资源权限API");
    api::execute(c, [&](const IdsReq& v) { return service->Delete(v); }, p, err);
}

void ResourceApiApi::Update(http::Context& c) const {
    ResourceApi r;
    auto err = api::bodyParserIdVerify(c, r, "更新资源权限API信息");
    api::execute(c, [&](const ResourceApi& v) { return service->Update(v); }, r, err);
}

void ResourceApiApi::List(http::Context& c) const {
    ResourceApiParams p;
    auto err = api::bodyParser(c, p, "资源权限API列表");
    api::execute(c, [&](const ResourceApiParams& v) { return nlohmann::json(service->ListByResourceId(v)); },
                 p, err);
}

// The braces fill SysApiGroup by position, so their order must follow the member order in
// handlers.h. The shared pointers are copied, which keeps the services alive even if s goes away.
SysApiGroup NewSysApiGroup(const SysServiceGroup& s) {
    return SysApiGroup{{s.webService}, {s.userService}, {s.roleService}, {s.resourceService}, {s.resourceApiService}};
}

// Built on the first call, with thread-safe initialisation, and then reused. Callers get a
// reference to the one group.
SysApiGroup& sysApiGroup() {
    static SysApiGroup group = NewSysApiGroup(sysServiceGroup());
    return group;
}

}  // namespace dv::sys
