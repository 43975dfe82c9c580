#pragma once
#include <string>

#include "core/http/context.h"
#include "middleware/jwt.h"

// The route-group checks that the HTTP assembly installs.
namespace dv::middleware {

inline constexpr const char* kTokenClaimsKey = "tokenClaims";

// Token check of the administration groups: a valid access token (header
// `accessToken`, else the query parameter of that name) whose account is
// live and enabled and whose login session still exists. Stores the claims
// under "tokenClaims".
void JWTAuth(http::Context& ctx);
// Menu check of "/sys/" and the application groups: one of the caller's
// enabled roles must hold the menu entry the route belongs to; the caller's
// own menu and own record need no grant.
void RbacHandler(http::Context& ctx);
// Menu check of the gateway administration group.
void RequireAIResourceAccess(http::Context& ctx);
http::Handler RequireResourceAccess(std::string menuPath);

// The verified caller, or nullptr (logged) when no token check ran.
const TokenClaims* GetTokenClaims(const http::Context& ctx);

}  // namespace dv::middleware
