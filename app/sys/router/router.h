#pragma once
#include "core/http/router.h"

// Route registration of the system administration. The assembly creates
// the groups and installs their middleware; these add the routes.
namespace dv::sys {

// Public routes on the API base: captcha, one-time key, sign-ins, refresh,
// test push.
void InitWebRouter(http::Group& base);
// Below the "/sys" group.
void InitUserRouter(http::Group& sys);
void InitRoleRouter(http::Group& sys);
void InitResourceRouter(http::Group& sys);
void InitResourceApiRouter(http::Group& sys);

}  // namespace dv::sys
