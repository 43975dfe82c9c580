/*
 * Manages menu entries and the API rows attached to them. Reads fetch a flat, sorted list in one
 * query and build the tree in memory from the Pid links, starting at root ID 1. Writes go through
 * the shared database helpers, and an update of a menu entry also invalidates the session guard.
 */
#include "app/sys/service/resource_service.h"

#include "app/sys/service/session_guard.h"
#include "core/error.h"

namespace dv::sys {

namespace {

// Collects the rows whose Pid is pid and recurses into each, so siblings keep the order of the
// list. With rows 2 (Pid 1) and 5 (Pid 2), a call with 1 gives 2 holding 5. The rows must not form
// a loop below pid.
std::vector<ResourceTreeResp> childResources(int64_t pid, const std::vector<Resource>& list) {
    std::vector<ResourceTreeResp> out;
    for (const auto& r : list)
        if (r.Pid == pid) out.push_back({r, childResources(r.ID, list)});
    return out;
}

// An entry whose parent is not in the list is never reached and so is left out.
std::vector<MenuResp> menus(int64_t pid, const std::vector<Resource>& list) {
    std::vector<MenuResp> out;
    for (const auto& r : list) {
        if (r.Pid != pid) continue;
        // The values are positional: Alias becomes the route's name and Sort its order.
        out.push_back({r.Alias, r.Path, r.Component, r.Redirect, r.Title, r.Icon, r.Type, r.Hidden, r.ParentRoute,
                       r.Sort, menus(r.ID, list)});
    }
    return out;
}

}  // namespace

bool ResourceService::Create(const Caller& caller, const ResourceCreateParams& p) {
    Resource r = p.r;
    // Replaces the base part alone, so bookkeeping values in the request are dropped and the menu
    // fields stay.
    static_cast<db::MODEL&>(r) = db::NewModel({caller.id, caller.username});
    r.UpdatedAt = r.CreatedAt;
    r.Status = db::NormalDisable(r.Status);
    db::GetDB().create(r);
    return true;
}

bool ResourceService::Update(Resource r) {
    // Zero means the status is not being changed, as updateLive() writes just the non-zero fields.
    if (r.Status != 0) r.Status = db::NormalDisable(r.Status);
    updateLive(r);
    sessionGuard().invalidate();
    return true;
}

bool ResourceService::Delete(const IdsReq& req) {
    // All three checks come before the delete and throw, so one entry still in use stops the whole
    // batch.
    if (db::ExistInPid<Resource>(req.ids)) throw Error("存在子菜单不允许删除");
    if (db::Exist<RoleResource>([&](auto& q) { q.whereIn("resource_id", req.ids); })) {
        throw Error("存在角色关联菜单不允许删除");
    }
    if (db::Exist<ResourceApi>([&](auto& q) { q.whereIn("resource_id", req.ids); })) {
        throw Error("存在关联资源权限API不允许删除");
    }
    db::GetDB().deleteByIds<Resource>(req.ids);
    return true;
}

Resource ResourceService::GetById(int64_t id) { return db::GetDB().getById<Resource>(id); }

ResourceTree ResourceService::ListTree(const ResourceParams& p) {
    auto q = db::GetDB().query<Resource>();
    if (!p.title.empty()) q.where("title LIKE ?", "%" + p.title + "%");
    const auto list = q.where("type IN (1, 2, 3)").orderBy("sort DESC").all();
    return {childResources(1, list)};
}

MenuListResp ResourceService::ListMenu(int64_t callerId) {
    // Every entry a link of the caller grants, whatever the state of the
    // role that links it.
    const auto list = db::GetDB()
                          .query<Resource>()
                          .where("status = 1 AND type IN (1, 2, 3)")
                          .where("id IN (SELECT c.resource_id FROM dv_role_resource c JOIN dv_role r ON c.role_id = "
                                 "r.id JOIN dv_user_role u ON r.id = u.role_id WHERE u.user_id = ?)",
                                 callerId)
                          .orderBy("sort DESC")
                          .all();
    // The default answer has granted false, which is written as two nulls.
    if (list.empty()) return {};
    return {true, menus(1, list)};
}

int64_t ResourceApiService::Create(const Caller& caller, const ResourceApiCreateParams& p) {
    ResourceApi r;
    static_cast<db::MODEL&>(r) = db::NewModel({caller.id, caller.username});
    r.UpdatedAt = r.CreatedAt;
    r.ResourceId = p.resourceId;
    r.Url = p.url;
    r.Method = p.method;
    db::GetDB().create(r);
    return r.ID;
}

bool ResourceApiService::Update(const ResourceApi& r) {
    // Throws the not-found error when the ID is zero or matches no live row.
    updateLive(r);
    return true;
}

bool ResourceApiService::Delete(const IdsReq& req) {
    db::GetDB().deleteByIds<ResourceApi>(req.ids);
    return true;
}

std::vector<ResourceApi> ResourceApiService::ListByResourceId(const ResourceApiParams& p) {
    auto q = db::GetDB().query<ResourceApi>().whereEq("resource_id", p.resourceId);
    // An empty url means no filter; otherwise it matches anywhere in the stored text.
    if (!p.url.empty()) q.where("url LIKE ?", "%" + p.url + "%");
    return q.all();
}

}  // namespace dv::sys
