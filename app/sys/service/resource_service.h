#pragma once
#include <vector>

#include <nlohmann/json.hpp>

#include "app/sys/model/sys_models.h"
#include "app/sys/model/request/requests.h"
#include "app/sys/model/response/sys_responses.h"
#include "app/sys/service/common.h"

namespace dv::sys {

// Menu entries (resources) of the web client's navigation tree.
class ResourceService {
public:
    bool Create(const Caller& caller, const ResourceCreateParams& p);
    bool Update(Resource r);
    bool Delete(const IdsReq& ids);
    Resource GetById(int64_t id);
    ResourceTree ListTree(const ResourceParams& p);
    // The navigation of the caller.
    MenuListResp ListMenu(int64_t callerId);
};

ResourceService& resourceService();

// Resource APIs tied to menu entries.
class ResourceApiService {
public:
    int64_t Create(const Caller& caller, const ResourceApiCreateParams& p);
    bool Update(const ResourceApi& r);
    bool Delete(const IdsReq& ids);
    std::vector<ResourceApi> ListByResourceId(const ResourceApiParams& p);
};

ResourceApiService& resourceApiService();

}  // namespace dv::sys
