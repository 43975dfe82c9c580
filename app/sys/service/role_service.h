#pragma once
#include <vector>

#include <nlohmann/json.hpp>

#include "app/sys/model/sys_models.h"
#include "app/sys/model/request/requests.h"
#include "app/sys/model/response/sys_responses.h"
#include "app/sys/service/common.h"
#include "toolkit/race_seam.h"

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

    // Test seam: ResourceSet's step "create" between its name check and its
    // transaction, "edit-links" inside it once the role's menu links are
    // removed.
    RaceSeam seam;
};

RoleService& roleService();

}  // namespace dv::sys
