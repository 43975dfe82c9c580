/*
 * Declares one handler struct per area, each a thin layer over a single shared service, and a
 * group that holds them together. A request enters through a handler method, which takes the HTTP
 * context, calls the service and writes the answer back into the same context. The methods are
 * const and the structs hold nothing but the service pointer, so one instance can serve many
 * requests.
 */
#pragma once
#include <memory>

#include "app/sys/service/sys_service_group.h"
#include "core/http/context.h"

// Handlers of the system administration and the public sign-in routes.
namespace dv::sys {

struct WebApi {
    // Must be set before a handler that uses it runs: the handlers dereference it without a null
    // check. The same holds for the service member of the other structs below.
    std::shared_ptr<WebService> service;
    void Captcha(http::Context& c) const;
    void PublicKey(http::Context& c) const;
    void Login(http::Context& c) const;
    void AuthorizeToken(http::Context& c) const;
    void RefreshToken(http::Context& c) const;
    void TestHttpPush(http::Context& c) const;
};

struct UserApi {
    std::shared_ptr<UserService> service;
    void AssignSet(http::Context& c) const;
    void Delete(http::Context& c) const;
    void Update(http::Context& c) const;
    void ResetPassword(http::Context& c) const;
    void AssignRoles(http::Context& c) const;
    void Get(http::Context& c) const;
    void Info(http::Context& c) const;
    void List(http::Context& c) const;
    void Page(http::Context& c) const;
};

struct RoleApi {
    std::shared_ptr<RoleService> service;
    void ResourceSet(http::Context& c) const;
    void Delete(http::Context& c) const;
    void Update(http::Context& c) const;
    void Get(http::Context& c) const;
    void List(http::Context& c) const;
    void Page(http::Context& c) const;
};

struct ResourceApiHandlers {
    std::shared_ptr<ResourceService> service;
    void Create(http::Context& c) const;
    void Delete(http::Context& c) const;
    void Update(http::Context& c) const;
    void Get(http::Context& c) const;
    void ListMenu(http::Context& c) const;
    void ListTree(http::Context& c) const;
};

struct ResourceApiApi {
    std::shared_ptr<ResourceApiService> service;
    void Create(http::Context& c) const;
    void Delete(http::Context& c) const;
    void Update(http::Context& c) const;
    void List(http::Context& c) const;
};

struct SysApiGroup {
    // Member order matters, since NewSysApiGroup initialises this struct by position.
    WebApi webApi;
    UserApi userApi;
    RoleApi roleApi;
    ResourceApiHandlers resourceApi;
    ResourceApiApi resourceApiApi;
};

// Shares ownership of the services, so the result does not depend on the lifetime of the argument.
SysApiGroup NewSysApiGroup(const SysServiceGroup& services);
// The process-wide handlers over sysServiceGroup().
SysApiGroup& sysApiGroup();

}  // namespace dv::sys
