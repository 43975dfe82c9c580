#include "app/sys/service/resource_service.h"

#include "app/sys/service/rows.h"
#include "app/sys/service/session_guard.h"
#include "app/sys/service/store.h"
#include "core/error.h"

namespace dv::sys {

using store::Value;

namespace {

bool countAbove0(const std::string& sql, const std::vector<Value>& params) {
    try {
        const auto r = store::get()->query(sql, params);
        return r.empty() || r[0].i64(0) > 0;
    } catch (const std::exception&) {
        return true;  // a failing count counts as found
    }
}

std::vector<Value> idParams(const std::vector<int64_t>& ids) {
    std::vector<Value> p;
    store::append(p, ids);
    return p;
}

nlohmann::json childResources(int64_t pid, const std::vector<Resource>& list) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : list) {
        if (r.pid != pid) continue;
        nlohmann::json node = r;
        nlohmann::json children = childResources(r.id, list);
        if (!children.empty()) node["children"] = children;
        out.push_back(node);
    }
    return out;
}

nlohmann::json menus(int64_t pid, const std::vector<Resource>& list) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : list) {
        if (r.pid != pid) continue;
        nlohmann::json node = {{"name", r.alias}, {"path", r.path}, {"component", r.component}};
        if (!r.redirect.empty()) node["redirect"] = r.redirect;
        node["meta"] = {{"title", r.title},     {"icon", r.icon},         {"type", r.type},
                        {"hidden", r.hidden},   {"parentRoute", r.parentRoute}, {"order", r.sort}};
        nlohmann::json children = menus(r.id, list);
        if (!children.empty()) node["children"] = children;
        out.push_back(node);
    }
    return out;
}

}  // namespace

bool ResourceService::Create(const Caller& caller, const ResourceCreateParams& p) {
    const Resource& r = p.r;
    const int64_t now = nowMilli();
    store::get()->exec(
        "INSERT INTO dv_resource (id, created_id, created_by, created_at, updated_by, updated_at, deleted_at, pid, "
        "title, alias, type, code, redirect, path, icon, status, sort, component, color, hidden, parent_route, "
        "keep_alive, query) VALUES (?, ?, ?, ?, '', ?, 0, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {newId(), caller.id, caller.username, now, now, r.pid, r.title, r.alias, r.type, r.code, r.redirect, r.path,
         r.icon, db::NormalDisable(r.status), r.sort, r.component, r.color, int64_t{r.hidden}, r.parentRoute, int64_t{r.keepAlive}, r.query});
    return true;
}

bool ResourceService::Update(Resource r) {
    if (r.status != 0) r.status = db::NormalDisable(r.status);
    auto db = store::get();
    if (db->query("SELECT id FROM dv_resource WHERE id = ? AND deleted_at = 0", {r.id}).empty()) {
        throw db::RecordNotFound();
    }
    std::string sql = "UPDATE dv_resource SET updated_at = ?";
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
    num("pid", r.pid);
    text("title", r.title);
    text("alias", r.alias);
    num("type", r.type);
    text("code", r.code);
    text("redirect", r.redirect);
    text("path", r.path);
    text("icon", r.icon);
    num("status", r.status);
    num("sort", r.sort);
    text("component", r.component);
    text("color", r.color);
    if (r.hidden) sql += ", hidden = ?", params.emplace_back(int64_t{1});
    text("parent_route", r.parentRoute);
    if (r.keepAlive) sql += ", keep_alive = ?", params.emplace_back(int64_t{1});
    text("query", r.query);
    sql += " WHERE id = ? AND deleted_at = 0";
    params.emplace_back(r.id);
    db->exec(sql, params);
    sessionGuard().invalidate();
    return true;
}

bool ResourceService::Delete(const IdsReq& req) {
    const std::string in = store::inList(req.ids.size());
    const auto params = idParams(req.ids);
    if (countAbove0("SELECT COUNT(*) FROM dv_resource WHERE pid IN " + in + " AND deleted_at = 0", params)) {
        throw Error("存在子菜单不允许删除");
    }
    if (countAbove0("SELECT COUNT(*) FROM dv_role_resource WHERE resource_id IN " + in, params)) {
        throw Error("存在角色关联菜单不允许删除");
    }
    if (countAbove0("SELECT COUNT(*) FROM dv_resource_api WHERE resource_id IN " + in + " AND deleted_at = 0", params)) {
        throw Error("存在关联资源权限API不允许删除");
    }
    std::vector<Value> upd{nowMilli()};
    upd.insert(upd.end(), params.begin(), params.end());
    store::get()->exec("UPDATE dv_resource SET deleted_at = ? WHERE id IN " + in + " AND deleted_at = 0", upd);
    return true;
}

Resource ResourceService::GetById(int64_t id) {
    const auto r = store::get()->query(std::string("SELECT ") + rows::kResourceCols +
                                           " FROM dv_resource WHERE id = ? AND deleted_at = 0 ORDER BY id LIMIT 1",
                                       {id});
    if (r.empty()) throw db::RecordNotFound();
    return rows::resource(r[0]);
}

nlohmann::json ResourceService::ListTree(const ResourceParams& p) {
    std::string sql = std::string("SELECT ") + rows::kResourceCols + " FROM dv_resource WHERE deleted_at = 0";
    std::vector<Value> params;
    if (!p.title.empty()) sql += " AND title LIKE ?", params.emplace_back("%" + p.title + "%");
    sql += " AND type IN (1, 2, 3) ORDER BY sort DESC";
    std::vector<Resource> list;
    for (const auto& r : store::get()->query(sql, params)) list.push_back(rows::resource(r));
    nlohmann::json tree = childResources(1, list);
    return tree.empty() ? nlohmann::json(nullptr) : tree;
}

nlohmann::json ResourceService::ListMenu(int64_t callerId) {
    std::vector<Resource> list;
    for (const auto& r : store::get()->query(
             std::string("SELECT ") + rows::kResourceCols +
                 " FROM dv_resource WHERE status = 1 AND type IN (1, 2, 3) AND id IN (SELECT c.resource_id FROM "
                 "dv_role_resource c JOIN dv_role r ON c.role_id = r.id JOIN dv_user_role u ON r.id = u.role_id "
                 "WHERE u.user_id = ?) AND deleted_at = 0 ORDER BY sort DESC",
             {callerId})) {
        list.push_back(rows::resource(r));
    }
    if (list.empty()) return {{"menus", nullptr}, {"permissions", nullptr}};
    nlohmann::json m = menus(1, list);
    return {{"menus", m.empty() ? nlohmann::json(nullptr) : m}, {"permissions", nlohmann::json::array()}};
}

ResourceService& resourceService() {
    static ResourceService s;
    return s;
}

int64_t ResourceApiService::Create(const Caller& caller, const ResourceApiCreateParams& p) {
    const int64_t id = newId(), now = nowMilli();
    store::get()->exec(
        "INSERT INTO dv_resource_api (id, created_id, created_by, created_at, updated_by, updated_at, deleted_at, "
        "resource_id, url, method) VALUES (?, ?, ?, ?, '', ?, 0, ?, ?, ?)",
        {id, caller.id, caller.username, now, now, p.resourceId, p.url, p.method});
    return id;
}

bool ResourceApiService::Update(const ResourceApi& r) {
    auto db = store::get();
    if (db->query("SELECT id FROM dv_resource_api WHERE id = ? AND deleted_at = 0", {r.id}).empty()) {
        throw db::RecordNotFound();
    }
    std::string sql = "UPDATE dv_resource_api SET updated_at = ?";
    std::vector<Value> params{nowMilli()};
    auto text = [&](const char* col, const std::string& v) {
        if (!v.empty()) sql += std::string(", ") + col + " = ?", params.emplace_back(v);
    };
    if (r.createdId != 0) sql += ", created_id = ?", params.emplace_back(r.createdId);
    text("created_by", r.createdBy);
    if (r.createdAt != 0) sql += ", created_at = ?", params.emplace_back(r.createdAt);
    text("updated_by", r.updatedBy);
    if (r.resourceId != 0) sql += ", resource_id = ?", params.emplace_back(r.resourceId);
    text("url", r.url);
    text("method", r.method);
    sql += " WHERE id = ? AND deleted_at = 0";
    params.emplace_back(r.id);
    db->exec(sql, params);
    return true;
}

bool ResourceApiService::Delete(const IdsReq& req) {
    std::vector<Value> params{nowMilli()};
    store::append(params, req.ids);
    store::get()->exec("UPDATE dv_resource_api SET deleted_at = ? WHERE id IN " + store::inList(req.ids.size()) +
                           " AND deleted_at = 0",
                       params);
    return true;
}

std::vector<ResourceApi> ResourceApiService::ListByResourceId(const ResourceApiParams& p) {
    std::string sql = std::string("SELECT ") + rows::kResourceApiCols +
                      " FROM dv_resource_api WHERE resource_id = ? AND deleted_at = 0";
    std::vector<Value> params{p.resourceId};
    if (!p.url.empty()) sql += " AND url LIKE ?", params.emplace_back("%" + p.url + "%");
    std::vector<ResourceApi> out;
    for (const auto& r : store::get()->query(sql, params)) out.push_back(rows::resourceApi(r));
    return out;
}

ResourceApiService& resourceApiService() {
    static ResourceApiService s;
    return s;
}

}  // namespace dv::sys
