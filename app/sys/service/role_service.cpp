#include "app/sys/service/role_service.h"

#include "app/sys/service/rows.h"
#include "app/sys/service/session_guard.h"
#include "app/sys/service/store.h"
#include "core/error.h"

namespace dv::sys {

using store::Value;

namespace {
bool liveRoleExists(store::Conn& c, int64_t id) {
    return !c.query("SELECT id FROM dv_role WHERE id = ? AND deleted_at = 0", {id}).empty();
}
}  // namespace

bool RoleService::ResourceSet(const Caller& caller, const RoleResourceSetParams& p) {
    const bool create = p.id == 0;
    if (create) {
        bool exists = true;
        try {
            const auto r = store::get()->query("SELECT COUNT(*) FROM dv_role WHERE name = ? AND deleted_at = 0", {p.name});
            exists = r.empty() || r[0].i64(0) > 0;
        } catch (const std::exception&) {
        }
        if (exists) throw Error("角色名称已存在");
    }
    const int64_t status = db::NormalDisable(p.status);
    store::get()->transaction([&](store::Conn& c) {
        int64_t roleId = p.id;
        if (create) {
            roleId = newId();
        } else {
            if (!liveRoleExists(c, p.id)) throw db::RecordNotFound();
            c.exec("DELETE FROM dv_role_resource WHERE role_id = ?", {p.id});
        }
        for (int64_t resourceId : p.resourceIds) {
            c.exec("INSERT INTO dv_role_resource (id, role_id, resource_id) VALUES (?, ?, ?)",
                   {newId(), roleId, resourceId});
        }
        if (create) {
            const int64_t now = nowMilli();
            c.exec("INSERT INTO dv_role (id, created_id, created_by, created_at, updated_by, updated_at, deleted_at, "
                   "name, alias, remark, status, sort) VALUES (?, ?, ?, ?, '', ?, 0, ?, ?, ?, ?, ?)",
                   {roleId, caller.id, caller.username, now, now, p.name, p.alias, p.remark, status, p.sort});
        } else {
            std::string sql = "UPDATE dv_role SET updated_at = ?, name = ?, alias = ?, status = ?";
            std::vector<Value> params{nowMilli(), p.name, p.alias, status};
            if (!p.remark.empty()) sql += ", remark = ?", params.emplace_back(p.remark);
            if (p.sort != 0) sql += ", sort = ?", params.emplace_back(p.sort);
            sql += " WHERE id = ? AND deleted_at = 0";
            params.emplace_back(p.id);
            c.exec(sql, params);
        }
    });
    sessionGuard().invalidate();
    return true;
}

bool RoleService::Update(Role r) {
    if (r.status != 0) r.status = db::NormalDisable(r.status);
    auto db = store::get();
    if (!liveRoleExists(*db, r.id)) throw db::RecordNotFound();
    std::string sql = "UPDATE dv_role SET updated_at = ?";
    std::vector<Value> params{nowMilli()};
    auto text = [&](const char* col, const std::string& v) {
        if (!v.empty()) sql += std::string(", ") + col + " = ?", params.emplace_back(v);
    };
    auto num = [&](const char* col, int64_t v) {
        if (v != 0) sql += std::string(", ") + col + " = ?", params.emplace_back(v);
    };
    num("created_id", r.createdId);
    text("created_by", r.createdBy);
    num("created_at", r.createdAt);
    text("updated_by", r.updatedBy);
    text("name", r.name);
    text("alias", r.alias);
    text("remark", r.remark);
    num("status", r.status);
    num("sort", r.sort);
    sql += " WHERE id = ? AND deleted_at = 0";
    params.emplace_back(r.id);
    db->exec(sql, params);
    sessionGuard().invalidate();
    return true;
}

nlohmann::json RoleService::GetRoleRespById(int64_t id) {
    auto db = store::get();
    const auto r = db->query(std::string("SELECT ") + rows::kRoleCols +
                                 " FROM dv_role WHERE id = ? AND deleted_at = 0 ORDER BY id LIMIT 1",
                             {id});
    if (r.empty()) throw db::RecordNotFound();
    nlohmann::json out = rows::role(r[0]);
    // A failed link query is an error, never an empty list for the editor to
    // save back.
    nlohmann::json ids = nlohmann::json::array();
    for (const auto& row : db->query("SELECT resource_id FROM dv_role_resource WHERE role_id = ?", {id})) {
        ids.push_back(idJson(row.i64(0)));
    }
    out["resourceIds"] = ids;
    return out;
}

std::vector<Role> RoleService::List(const RoleParams& p) {
    std::string sql = std::string("SELECT ") + rows::kRoleCols + " FROM dv_role WHERE status = ? AND deleted_at = 0";
    std::vector<Value> params{1};
    if (!p.name.empty()) sql += " AND name LIKE ?", params.emplace_back("%" + p.name + "%");
    std::vector<Role> out;
    for (const auto& r : store::get()->query(sql, params)) out.push_back(rows::role(r));
    return out;
}

db::PageResult<Role> RoleService::Page(const RolePageParams& p) {
    const auto [page, size, offset] = p.PageOffset();
    std::string where = " WHERE deleted_at = 0";
    std::vector<Value> params;
    if (!p.name.empty()) where += " AND name LIKE ?", params.emplace_back("%" + p.name + "%");
    if (!p.alias.empty()) where += " AND alias LIKE ?", params.emplace_back("%" + p.alias + "%");
    if (p.status != 0) where += " AND status = ?", params.emplace_back(p.status);
    auto db = store::get();
    db::PageResult<Role> out{0, page, size, {}};
    if (p.SearchCount == 0) {
        out.Total = db->query("SELECT COUNT(*) FROM dv_role" + where, params).at(0).i64(0);
        if (out.Total == 0) return out;
    }
    params.emplace_back(size);
    params.emplace_back(offset);
    for (const auto& r : db->query(std::string("SELECT ") + rows::kRoleCols + " FROM dv_role" + where +
                                       " ORDER BY sort DESC LIMIT ? OFFSET ?",
                                   params)) {
        out.Records.push_back(rows::role(r));
    }
    return out;
}

bool RoleService::Delete(const IdsReq& req) {
    std::vector<Value> params{nowMilli()};
    store::append(params, req.ids);
    store::get()->exec("UPDATE dv_role SET deleted_at = ? WHERE id IN " + store::inList(req.ids.size()) +
                           " AND deleted_at = 0",
                       params);
    return true;
}

RoleService& roleService() {
    static RoleService s;
    return s;
}

}  // namespace dv::sys
