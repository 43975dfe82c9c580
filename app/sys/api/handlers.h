#pragma once
#include "core/http/context.h"

// Handlers of the system administration and the public sign-in routes.
namespace dv::sys {

struct WebApi {
    static void Captcha(http::Context& c);
    static void PublicKey(http::Context& c);
    static void Login(http::Context& c);
    static void AuthorizeToken(http::Context& c);
    static void RefreshToken(http::Context& c);
    static void TestHttpPush(http::Context& c);
};

struct UserApi {
    static void AssignSet(http::Context& c);
    static void Delete(http::Context& c);
    static void Update(http::Context& c);
    static void ResetPassword(http::Context& c);
    static void AssignRoles(http::Context& c);
    static void Get(http::Context& c);
    static void Info(http::Context& c);
    static void List(http::Context& c);
    static void Page(http::Context& c);
};

struct RoleApi {
    static void ResourceSet(http::Context& c);
    static void Delete(http::Context& c);
    static void Update(http::Context& c);
    static void Get(http::Context& c);
    static void List(http::Context& c);
    static void Page(http::Context& c);
};

struct ResourceApiHandlers {
    static void Create(http::Context& c);
    static void Delete(http::Context& c);
    static void Update(http::Context& c);
    static void Get(http::Context& c);
    static void ListMenu(http::Context& c);
    static void ListTree(http::Context& c);
};

struct ResourceApiApi {
    static void Create(http::Context& c);
    static void Delete(http::Context& c);
    static void Update(http::Context& c);
    static void List(http::Context& c);
};

}  // namespace dv::sys
