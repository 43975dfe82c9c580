#pragma once
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/sys/model/sys_models.h"
#include "app/sys/model/request/requests.h"
#include "app/sys/model/response/sys_responses.h"
#include "app/sys/service/common.h"

namespace dv::sys {

// Roles and the menu entries each role grants.
class RoleService {
public:
    bool ResourceSet(const Caller& caller, const RoleResourceSetParams& p);
    bool Update(Role r);
    // The role with its menu entry IDs.
    RoleResp GetRoleRespById(int64_t id);
    std::vector<Role> List(const RoleParams& p);
    db::PageResult<Role> Page(const RolePageParams& p);
    bool Delete(const IdsReq& ids);

    // Test seam: called by ResourceSet between its name check and its
    // transaction (create), and inside it once the role's menu links are
    // removed (edit).
    std::function<void()> beforeWrite;
};

RoleService& roleService();

}  // namespace dv::sys
