#include "app/sys/service/user_service.h"

#include "app/sys/service/password.h"
#include "app/sys/service/rows.h"
#include "app/sys/service/session_guard.h"
#include "app/sys/service/store.h"
#include "config/config.h"
#include "core/error.h"
#include "core/log.h"

namespace dv::sys {

using store::Value;

namespace {

bool liveUserExists(store::Conn& c, int64_t id) {
    return !c.query("SELECT id FROM dv_user WHERE id = ? AND deleted_at = 0", {id}).empty();
}

// Count-based existence test; a failing count counts as existing, so a guard
// refuses rather than proceeds.
bool existsWhere(const std::string& sql, const std::vector<Value>& params) {
    try {
        const auto r = store::get()->query(sql, params);
        return r.empty() || r[0].i64(0) > 0;
    } catch (const std::exception&) {
        return true;
    }
}

void insertUserRoles(store::Conn& c, int64_t userId, const std::vector<int64_t>& roleIds) {
    for (int64_t roleId : roleIds) {
        c.exec("INSERT INTO dv_user_role (id, user_id, role_id) VALUES (?, ?, ?)", {newId(), userId, roleId});
    }
}

}  // namespace

bool UserService::AssignSet(const Caller& caller, const UserAssignSetParams& p) {
    const bool create = p.id == 0;
    if (create) {
        if (p.password.empty()) throw Error("用户密码不能为空");
        if (existsWhere("SELECT COUNT(*) FROM dv_user WHERE username = ? AND deleted_at = 0", {p.username})) {
            throw Error("用户名已存在");
        }
    }
    const std::string hash = create ? hashPassword(p.password) : "";
    store::get()->transaction([&](store::Conn& c) {
        int64_t userId = p.id;
        if (create) {
            userId = newId();
        } else {
            // Editing a record that is not there must not leave stray links.
            if (!liveUserExists(c, p.id)) throw db::RecordNotFound();
            c.exec("DELETE FROM dv_user_role WHERE user_id = ?", {p.id});
        }
        insertUserRoles(c, userId, p.roleIds);
        if (create) {
            c.exec("INSERT INTO dv_user (id, created_id, created_by, created_at, updated_by, updated_at, deleted_at, "
                   "username, password, real_name, nick_name, avatar, sex, phone, phone_verified, email, "
                   "email_verified, status, job_num, login_time, pwd_time) "
                   "VALUES (?, ?, ?, ?, '', ?, 0, ?, ?, ?, ?, ?, ?, ?, 1, ?, 1, 1, ?, 0, 0)",
                   {userId, caller.id, caller.username, nowMilli(), nowMilli(), p.username, hash, p.realName,
                    p.nickName, p.avatar, p.sex == 0 ? 1 : p.sex, p.phone, p.email, p.jobNum});
        } else {
            std::string sql = "UPDATE dv_user SET updated_at = ?";
            std::vector<Value> params{nowMilli()};
            auto set = [&](const char* col, const std::string& v) {
                if (!v.empty()) sql += std::string(", ") + col + " = ?", params.emplace_back(v);
            };
            set("username", p.username);
            set("real_name", p.realName);
            set("nick_name", p.nickName);
            set("avatar", p.avatar);
            if (p.sex != 0) sql += ", sex = ?", params.emplace_back(p.sex);
            set("phone", p.phone);
            set("email", p.email);
            set("job_num", p.jobNum);
            sql += " WHERE id = ? AND deleted_at = 0";
            params.emplace_back(p.id);
            c.exec(sql, params);
        }
    });
    sessionGuard().invalidate();
    return true;
}

bool UserService::Update(User u) {
    if (u.status != 0) u.status = db::NormalDisable(u.status);
    auto db = store::get();
    if (!liveUserExists(*db, u.id)) throw db::RecordNotFound();
    std::string sql = "UPDATE dv_user SET updated_at = ?";
    std::vector<Value> params{nowMilli()};
    auto text = [&](const char* col, const std::string& v) {
        if (!v.empty()) sql += std::string(", ") + col + " = ?", params.emplace_back(v);
    };
    auto num = [&](const char* col, int64_t v) {
        if (v != 0) sql += std::string(", ") + col + " = ?", params.emplace_back(v);
    };
    num("created_id", u.createdId);
    text("created_by", u.createdBy);
    num("created_at", u.createdAt);
    text("updated_by", u.updatedBy);
    text("username", u.username);
    text("real_name", u.realName);
    text("nick_name", u.nickName);
    text("avatar", u.avatar);
    num("sex", u.sex);
    text("phone", u.phone);
    num("phone_verified", u.phoneVerified);
    text("email", u.email);
    num("email_verified", u.emailVerified);
    num("status", u.status);
    text("job_num", u.jobNum);
    num("login_time", u.loginTime);
    num("pwd_time", u.pwdTime);
    sql += " WHERE id = ? AND deleted_at = 0";
    params.emplace_back(u.id);
    db->exec(sql, params);
    sessionGuard().invalidate();
    return true;
}

bool UserService::ResetPassword(const ResetPasswordParams& p) {
    auto db = store::get();
    std::vector<Value> params;
    store::append(params, p.ids);
    const auto found =
        db->query("SELECT id FROM dv_user WHERE id IN " + store::inList(p.ids.size()) + " AND deleted_at = 0", params);
    if (found.empty()) return true;
    // The hash is salted per user and independent of the name, so a later
    // rename keeps the password working.
    std::vector<std::pair<int64_t, std::string>> hashes;
    for (const auto& r : found) hashes.emplace_back(r.i64(0), hashPassword(p.password));
    db->transaction([&](store::Conn& c) {
        for (const auto& [id, hash] : hashes) {
            c.exec("UPDATE dv_user SET password = ?, updated_at = ? WHERE id = ? AND deleted_at = 0",
                   {hash, nowMilli(), id});
        }
    });
    return true;
}

void UserService::StorePasswordHash(int64_t userId, const std::string& hash) {
    store::get()->exec("UPDATE dv_user SET password = ? WHERE id = ? AND deleted_at = 0", {hash, userId});
}

bool UserService::AssignRoles(const AssignRolesParams& p) {
    if (p.userIds.empty() || p.roleIds.empty()) throw Error("empty slice found");
    std::string sql = "INSERT INTO dv_user_role (id, user_id, role_id) VALUES ";
    std::vector<Value> params;
    for (int64_t u : p.userIds) {
        for (int64_t r : p.roleIds) {
            sql += params.empty() ? "(?, ?, ?)" : ", (?, ?, ?)";
            params.insert(params.end(), {newId(), u, r});
        }
    }
    store::get()->exec(sql, params);
    return true;
}

nlohmann::json UserService::GetUserRespById(int64_t id) {
    auto db = store::get();
    const auto r = db->query(std::string("SELECT ") + rows::kUserCols +
                                 " FROM dv_user WHERE id = ? AND deleted_at = 0 ORDER BY id LIMIT 1",
                             {id});
    if (r.empty()) throw db::RecordNotFound();
    nlohmann::json out = rows::user(r[0]);
    // A failed link query is an error: an empty list here would be saved
    // back by the editor and drop every role of the user.
    nlohmann::json roleIds = nlohmann::json::array();
    for (const auto& row : db->query("SELECT role_id FROM dv_user_role WHERE user_id = ?", {id})) {
        roleIds.push_back(idJson(row.i64(0)));
    }
    out["roleIds"] = roleIds;
    return out;
}

User UserService::GetUserInfo(int64_t callerId) {
    const auto r = store::get()->query(std::string("SELECT ") + rows::kUserCols +
                                           " FROM dv_user WHERE id = ? AND deleted_at = 0 ORDER BY id LIMIT 1",
                                       {callerId});
    if (r.empty()) throw db::RecordNotFound();
    User u = rows::user(r[0]);
    u.password.clear();
    return u;
}

User UserService::GetByUsername(const std::string& username) {
    const auto r = store::get()->query(std::string("SELECT ") + rows::kUserCols +
                                           " FROM dv_user WHERE username = ? AND deleted_at = 0 ORDER BY id LIMIT 1",
                                       {username});
    if (r.empty()) throw db::RecordNotFound();
    return rows::user(r[0]);
}

std::vector<User> UserService::List(const UserParams&) {
    std::vector<User> out;
    for (const auto& r :
         store::get()->query(std::string("SELECT ") + rows::kUserCols + " FROM dv_user WHERE status = ? AND deleted_at = 0",
                             {1})) {
        out.push_back(rows::user(r));
        out.back().password.clear();
    }
    return out;
}

db::PageResult<User> UserService::Page(const UserPageParams& p) {
    const auto [page, size, offset] = p.PageOffset();
    std::string where = " WHERE deleted_at = 0";
    std::vector<Value> params;
    auto like = [&](const char* col, const std::string& v) {
        if (!v.empty()) where += std::string(" AND ") + col + " LIKE ?", params.emplace_back("%" + v + "%");
    };
    like("username", p.username);
    like("real_name", p.realName);
    like("nick_name", p.nickName);
    like("phone", p.phone);
    like("email", p.email);
    like("job_num", p.jobNum);
    if (p.sex != 0) where += " AND sex = ?", params.emplace_back(p.sex);
    if (p.status != 0) where += " AND status = ?", params.emplace_back(p.status);
    auto db = store::get();
    db::PageResult<User> out{0, page, size, {}};
    if (p.SearchCount == 0) {
        out.Total = db->query("SELECT COUNT(*) FROM dv_user" + where, params).at(0).i64(0);
        if (out.Total == 0) return out;
    }
    params.emplace_back(size);
    params.emplace_back(offset);
    for (const auto& r : db->query(std::string("SELECT ") + rows::kUserCols + " FROM dv_user" + where + " LIMIT ? OFFSET ?",
                                   params)) {
        out.Records.push_back(rows::user(r));
    }
    return out;
}

bool UserService::Delete(const IdsReq& req) {
    std::vector<Value> params{nowMilli()};
    store::append(params, req.ids);
    store::get()->exec("UPDATE dv_user SET deleted_at = ? WHERE id IN " + store::inList(req.ids.size()) +
                           " AND deleted_at = 0",
                       params);
    sessionGuard().invalidate();
    return true;
}

bool UserService::CreateSession(const std::string& userAgent, const std::string& ip, int64_t userId,
                                const std::string& username, const std::string& sid) {
    const int64_t now = nowMilli();
    store::get()->exec(
        "INSERT INTO dv_user_session (id, created_at, user_id, username, sid, browser, ip, st) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {newId(), now, userId, username, sid, userAgent, ip, now});
    return true;
}

void UserService::UpdateSession(int64_t userId, const std::string& sid, const std::string& ip) {
    const bool checkIpOff = config::get()->jwt.checkIp;
    std::string sql = "UPDATE dv_user_session SET st = ? WHERE user_id = ? AND sid = ?";
    std::vector<Value> params{nowMilli(), userId, sid};
    if (!checkIpOff) sql += " AND ip = ?", params.emplace_back(ip);
    int64_t n = 0;
    try {
        n = store::get()->exec(sql, params);
    } catch (const std::exception&) {
        n = 0;
    }
    if (n == 0) {
        log::error("illegal login", {{"userId", std::to_string(userId)}, {"sid", sid}, {"ip", ip}});
        throw Error("illegal login");
    }
}

void UserService::DeleteExpiredSession() {
    // The lifetime is taken at the first clean-up and kept; while it reads
    // 0 it is read again.
    static std::atomic<int64_t> lifetimeMinutes{0};
    if (lifetimeMinutes.load() == 0) lifetimeMinutes = config::get()->jwt.expiresTime;
    const int64_t cutoff = nowMilli() - lifetimeMinutes.load() * 60000;
    store::get()->exec("DELETE FROM dv_user_session WHERE st < ?", {cutoff});
    sessionGuard().invalidate();
}

UserService& userService() {
    static UserService s;
    return s;
}

}  // namespace dv::sys
