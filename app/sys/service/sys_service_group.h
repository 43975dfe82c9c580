#pragma once
// The system administration's process-wide services. They hold no state of
// their own: everything lives in the database and the caches they reach.
#include <memory>

#include "app/sys/service/resource_service.h"
#include "app/sys/service/role_service.h"
#include "app/sys/service/user_service.h"
#include "app/sys/service/web_service.h"

namespace dv::sys {

struct SysServiceGroup {
    std::shared_ptr<WebService> webService;
    std::shared_ptr<UserService> userService;
    std::shared_ptr<RoleService> roleService;
    std::shared_ptr<ResourceService> resourceService;
    std::shared_ptr<ResourceApiService> resourceApiService;
};

std::shared_ptr<SysServiceGroup> NewSysServiceGroup();

// The process-wide group, built on first use; userService() and the other
// accessors answer its members.
SysServiceGroup& sysServiceGroup();

}  // namespace dv::sys
