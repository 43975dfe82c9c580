#pragma once
#include "app/sys/api/handlers.h"
#include "core/http/router.h"

// Route registration of the system administration. The assembly creates
// the groups and installs their middleware; these add the routes. The
// handlers must outlive the router (the process-wide group does).
namespace dv::sys {

struct SysRouter {
    // Public routes on the API base: captcha, one-time key, sign-ins,
    // refresh, test push.
    void InitWebRouter(http::Group& base, SysApiGroup& api) const;
    // Below the "/sys" group.
    void InitUserRouter(http::Group& sys, SysApiGroup& api) const;
    void InitRoleRouter(http::Group& sys, SysApiGroup& api) const;
    void InitResourceRouter(http::Group& sys, SysApiGroup& api) const;
    void InitResourceApiRouter(http::Group& sys, SysApiGroup& api) const;
};

const SysRouter& sysRouter();

}  // namespace dv::sys
