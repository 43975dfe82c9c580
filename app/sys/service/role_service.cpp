#include "app/sys/service/role_service.h"

#include "app/sys/service/session_guard.h"
#include "core/error.h"

namespace dv::sys {

namespace {
constexpr const char* kRoleNameTaken = "角色名称已存在";
}

bool RoleService::ResourceSet(const Caller& caller, const RoleResourceSetParams& p) {
    const bool create = p.id == 0;
    if (create) {
        // A first answer; the unique index on the live names has the last word.
        if (db::Exist<Role>([&](auto& q) { q.whereEq("name", p.name); })) throw Error(kRoleNameTaken);
        seam.at("create");
    }
    const int64_t status = db::NormalDisable(p.status);
    const auto write = [&](db::Tx& tx) {
        Role role;
        if (create) {
            static_cast<db::MODEL&>(role) = db::NewModel({caller.id, caller.username});
            role.UpdatedAt = role.CreatedAt;
        } else {
            // Locked: two edits of one role replace its links one after the other.
            tx.lockById<Role>(p.id);
            role.ID = p.id;
            tx.query<RoleResource>().whereEq("role_id", p.id).remove();
            seam.at("edit-links");
        }
        for (int64_t resourceId : p.resourceIds) {
            RoleResource link;
            link.RoleId = role.ID;
            link.ResourceId = resourceId;
            tx.create(link);
        }
        if (create) {
            role.Name = p.name;
            role.Alias = p.alias;
            role.Remark = p.remark;
            role.Status = status;
            role.Sort = p.sort;
            tx.create(role);
            return;
        }
        // Name, alias and status are written always; an empty remark and a
        // zero sort keep the stored ones.
        std::vector<std::pair<std::string, db::Arg>> set{{"name", p.name}, {"alias", p.alias}, {"status", status}};
        if (!p.remark.empty()) set.emplace_back("remark", p.remark);
        if (p.sort != 0) set.emplace_back("sort", p.sort);
        tx.query<Role>().whereEq("id", p.id).update(set);
    };
    db::refuseTaken(kRoleNameTaken, [&] { db::GetDB().transaction(write); });
    sessionGuard().invalidate();
    return true;
}

bool RoleService::Update(Role r) {
    if (r.Status != 0) r.Status = db::NormalDisable(r.Status);
    db::refuseTaken(kRoleNameTaken, [&] { updateLive(r); });
    sessionGuard().invalidate();
    return true;
}

RoleResp RoleService::GetRoleRespById(int64_t id) {
    auto& d = db::GetDB();
    RoleResp out{d.getById<Role>(id), {}};
    // A failed link query is an error, never an empty list for the editor to
    // save back.
    out.resourceIds = d.query<RoleResource>().whereEq("role_id", id).pluck<int64_t>("resource_id");
    return out;
}

std::vector<Role> RoleService::List(const RoleParams& p) {
    auto q = db::GetDB().query<Role>().where("status = ?", 1);
    if (!p.name.empty()) q.where("name LIKE ?", "%" + p.name + "%");
    return q.all();
}

db::PageResult<Role> RoleService::Page(const RolePageParams& p) {
    auto q = db::GetDB().query<Role>();
    if (!p.name.empty()) q.where("name LIKE ?", "%" + p.name + "%");
    if (!p.alias.empty()) q.where("alias LIKE ?", "%" + p.alias + "%");
    if (p.status != 0) q.where("status = ?", p.status);
    return q.orderBy("sort DESC").page(p);
}

bool RoleService::Delete(const IdsReq& req) {
    db::GetDB().deleteByIds<Role>(req.ids);
    return true;
}

}  // namespace dv::sys
