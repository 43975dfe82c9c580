/*
 * Turns tokens and menu grants into middleware that either passes the request on with ctx.next()
 * or answers it with a failure. JWTAuth has to run first: it stores the claims that the other
 * checks read back through GetTokenClaims, and without them those checks refuse. RbacHandler and
 * the two Require functions differ in how they find the menu path; the grant itself is tested in
 * requireMenus.
 */
#include "middleware/auth.h"

#include "app/sys/service/session_guard.h"
#include "core/api/response.h"
#include "core/log.h"
#include "middleware/access_rules.h"

namespace dv::middleware {

namespace {

constexpr const char* kNoPermission = "权限不足";

// Menu grant for an account; API-key sessions only ever reach the two routes
// of isAPITokenSessionAllowed.
void requireMenus(http::Context& ctx, const std::vector<std::string>& menuPaths) {
    const TokenClaims* claims = GetTokenClaims(ctx);
    if (claims == nullptr) return api::failed(ctx, "无法获取登录信息");
    if (claims->loginType == kLoginApiToken) {
        if (isAPITokenSessionAllowed(ctx.method(), ctx.path())) return ctx.next();
        return api::failed(ctx, "API Token 登录只能查看该密钥自身数据");
    }
    if (claims->loginType == kLoginAccount && sys::userHoldsMenu(claims->id, menuPaths)) return ctx.next();
    api::failed(ctx, kNoPermission);
}

}  // namespace

// Callers must handle nullptr, which means that JWTAuth did not store claims for this request.
const TokenClaims* GetTokenClaims(const http::Context& ctx) {
    const TokenClaims* c = ctx.local<TokenClaims>(kTokenClaimsKey);
    if (c == nullptr) log::error("从Context中获取从jwt解析出来的用户信息失败, 请检查路由是否使用jwt中间件!");
    return c;
}

void JWTAuth(http::Context& ctx) {
    // A header that is present, even empty, wins over the query parameter.
    std::string token =
        ctx.hasHeader("accessToken") ? std::string(ctx.header("accessToken")) : ctx.query("accessToken");
    // An empty header ends here even if the query carries a token, because the query is read only
    // when the header is absent.
    if (token.empty()) return api::failedExpiredToken(ctx);
    TokenClaims claims;
    try {
        claims = NewJWT().parseToken(token);
    } catch (const std::exception&) {
        return api::failedExpiredToken(ctx);
    }
    // API-key sessions are limited by route; account sessions are looked up by account id and
    // session id, so a token that has not expired yet still fails once its session is gone.
    if (claims.loginType == kLoginApiToken) {
        if (!isAPITokenSessionAllowed(ctx.method(), ctx.path())) {
            return api::failed(ctx, "API Token login can only view data for that token");
        }
    } else if (!sys::sessionGuard().accountActive(claims.id, claims.sid)) {
        // Disabled or deleted account, or a session ended by the clean-up.
        return api::failedExpiredToken(ctx);
    }
    // Must precede next(), as the handlers further down read the claims during that call.
    ctx.setLocal(kTokenClaimsKey, claims);
    ctx.next();
}

void RbacHandler(http::Context& ctx) {
    const TokenClaims* claims = GetTokenClaims(ctx);
    if (claims == nullptr) return api::failed(ctx, "无法获取登录信息");
    // Turns API-key sessions away before any route rule, so the API-key branch of requireMenus is
    // not reached from here.
    if (claims->loginType != kLoginAccount) return api::failed(ctx, kNoPermission);
    const RouteAccess access = rbacRouteAccess(ctx.path());
    switch (access.kind) {
        case RouteAccess::Kind::Self: return ctx.next();
        case RouteAccess::Kind::SelfOrMenu:
            // A body that names anyone else, or cannot be read, is not refused outright: it falls
            // back to the menu grant.
            if (bodyNamesOnlyCaller(ctx.path(), ctx.body(), claims->id)) return ctx.next();
            return requireMenus(ctx, access.menus);
        case RouteAccess::Kind::Menu: return requireMenus(ctx, access.menus);
        case RouteAccess::Kind::Refuse: break;
    }
    api::failed(ctx, kNoPermission);
}

void RequireAIResourceAccess(http::Context& ctx) {
    const auto menu = aiGatewayMenuPath(ctx.path());
    if (!menu) return api::failed(ctx, kNoPermission);
    requireMenus(ctx, {*menu});
}

http::Handler RequireResourceAccess(std::string menuPath) {
    // The handler owns its copy of the path, since it runs long after this call has returned.
    return [menuPath = std::move(menuPath)](http::Context& ctx) { requireMenus(ctx, {menuPath}); };
}

}  // namespace dv::middleware
