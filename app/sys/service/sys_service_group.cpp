/*
 * Creates the services together on first use and shares that one set with the whole process
 * through accessors that return references.
 */
#include "app/sys/service/sys_service_group.h"

namespace dv::sys {

std::shared_ptr<SysServiceGroup> NewSysServiceGroup() {
    // The initialisers must follow the member order of SysServiceGroup.
    return std::make_shared<SysServiceGroup>(SysServiceGroup{
        std::make_shared<WebService>(), std::make_shared<UserService>(), std::make_shared<RoleService>(),
        std::make_shared<ResourceService>(), std::make_shared<ResourceApiService>()});
}

SysServiceGroup& sysServiceGroup() {
    // The static pointer keeps the group alive, so references handed out below stay valid until
    // static objects are destroyed.
    static const std::shared_ptr<SysServiceGroup> group = NewSysServiceGroup();
    return *group;
}

WebService& webService() { return *sysServiceGroup().webService; }
UserService& userService() { return *sysServiceGroup().userService; }
RoleService& roleService() { return *sysServiceGroup().roleService; }
ResourceService& resourceService() { return *sysServiceGroup().resourceService; }
ResourceApiService& resourceApiService() { return *sysServiceGroup().resourceApiService; }

}  // namespace dv::sys
