#include "app/sys/service/user_service.h"

#include "app/sys/service/password.h"
#include "app/sys/service/session_guard.h"
#include "config/config.h"
#include "core/error.h"
#include "core/log.h"

namespace dv::sys {

namespace {
constexpr const char* kUsernameTaken = "用户名已存在";
}

bool UserService::AssignSet(const Caller& caller, const UserAssignSetParams& p) {
    const bool create = p.id == 0;
    if (create) {
        if (p.password.empty()) throw Error("用户密码不能为空");
        // A first answer; the unique index on the live names has the last word.
        if (db::Exist<User>([&](auto& q) { q.whereEq("username", p.username); })) throw Error(kUsernameTaken);
        seam.at("create");
    }
    User u;
    u.Username = p.username;
    u.RealName = p.realName;
    u.NickName = p.nickName;
    u.Avatar = p.avatar;
    u.Sex = p.sex;
    u.Phone = p.phone;
    u.Email = p.email;
    u.JobNum = p.jobNum;
    if (create) {
        static_cast<db::MODEL&>(u) = db::NewModel({caller.id, caller.username});
        u.UpdatedAt = u.CreatedAt;
        u.Password = hashPassword(p.password);
        if (u.Sex == 0) u.Sex = 1;
        u.PhoneVerified = 1;
        u.EmailVerified = 1;
        u.Status = 1;
    } else {
        u.ID = p.id;
    }
    const auto write = [&](db::Tx& tx) {
        if (!create) {
            // Editing a record that is not there must not leave stray links;
            // the lock makes two edits of one user replace its links one
            // after the other rather than leave the links of both.
            tx.lockById<User>(p.id);
            tx.query<UserRole>().whereEq("user_id", p.id).remove();
            seam.at("edit-links");
        }
        for (int64_t roleId : p.roleIds) {
            UserRole link;
            link.UserId = u.ID;
            link.RoleId = roleId;
            tx.create(link);
        }
        // An edit writes the non-empty fields of the request only: the
        // password and the status stay as they are.
        if (create)
            tx.create(u);
        else
            tx.update(u);
    };
    db::refuseTaken(kUsernameTaken, [&] { db::GetDB().transaction(write); });
    sessionGuard().invalidate();
    return true;
}

bool UserService::Update(User u) {
    if (u.Status != 0) u.Status = db::NormalDisable(u.Status);
    // The digest changes only through a password reset.
    u.Password.clear();
    db::refuseTaken(kUsernameTaken, [&] { updateLive(u); });
    sessionGuard().invalidate();
    return true;
}

bool UserService::ResetPassword(const ResetPasswordParams& p) {
    auto& d = db::GetDB();
    const auto found = d.query<User>().whereIn("id", p.ids).pluck<int64_t>("id");
    if (found.empty()) return true;
    // The hash is salted per user and independent of the name, so a later
    // rename keeps the password working.
    std::vector<std::pair<int64_t, std::string>> hashes;
    for (int64_t id : found) hashes.emplace_back(id, hashPassword(p.password));
    d.transaction([&](db::Tx& tx) {
        for (const auto& [id, hash] : hashes) tx.query<User>().whereEq("id", id).update({{"password", hash}});
    });
    return true;
}

void UserService::StorePasswordHash(int64_t userId, const std::string& read, const std::string& hash) {
    db::GetDB().query<User>().whereEq("id", userId).whereEq("password", read).unstamped().update({{"password", hash}});
}

bool UserService::AssignRoles(const AssignRolesParams& p) {
    if (p.userIds.empty() || p.roleIds.empty()) throw Error("empty slice found");
    std::vector<UserRole> links;
    for (int64_t u : p.userIds) {
        for (int64_t r : p.roleIds) {
            UserRole link;
            link.UserId = u;
            link.RoleId = r;
            links.push_back(link);
        }
    }
    db::GetDB().createBatch(links);
    return true;
}

UserResp UserService::GetUserRespById(int64_t id) {
    auto& d = db::GetDB();
    UserResp out{d.getById<User>(id), {}};
    // A failed link query is an error: an empty list here would be saved
    // back by the editor and drop every role of the user.
    out.roleIds = d.query<UserRole>().whereEq("user_id", id).pluck<int64_t>("role_id");
    return out;
}

User UserService::GetUserInfo(int64_t callerId) {
    User u = db::GetDB().getById<User>(callerId);
    u.Password.clear();
    return u;
}

User UserService::GetByUsername(const std::string& username) {
    return db::GetDB().query<User>().whereEq("username", username).orderBy("id").first();
}

std::vector<User> UserService::List(const UserParams&) {
    auto out = db::GetDB().query<User>().where("status = ?", 1).all();
    for (auto& u : out) u.Password.clear();
    return out;
}

db::PageResult<User> UserService::Page(const UserPageParams& p) {
    auto q = db::GetDB().query<User>();
    auto like = [&](const char* col, const std::string& v) {
        if (!v.empty()) q.where(std::string(col) + " LIKE ?", "%" + v + "%");
    };
    like("username", p.username);
    like("real_name", p.realName);
    like("nick_name", p.nickName);
    like("phone", p.phone);
    like("email", p.email);
    like("job_num", p.jobNum);
    if (p.sex != 0) q.where("sex = ?", p.sex);
    if (p.status != 0) q.where("status = ?", p.status);
    return q.page(p);
}

bool UserService::Delete(const IdsReq& req) {
    db::GetDB().deleteByIds<User>(req.ids);
    sessionGuard().invalidate();
    return true;
}

bool UserService::CreateSession(const std::string& userAgent, const std::string& ip, int64_t userId,
                                const std::string& username, const std::string& sid) {
    UserSession s;
    s.CreatedAt = nowMilli();
    s.St = s.CreatedAt;
    s.UserId = userId;
    s.Username = username;
    s.Sid = sid;
    s.Browser = userAgent;
    s.Ip = ip;
    db::GetDB().create(s);
    return true;
}

void UserService::UpdateSession(int64_t userId, const std::string& sid, const std::string& ip) {
    const bool checkIpOff = config::get()->jwt.checkIp;
    int64_t n = 0;
    try {
        auto q = db::GetDB().query<UserSession>().whereEq("user_id", userId).whereEq("sid", sid);
        if (!checkIpOff) q.whereEq("ip", ip);
        n = q.update({{"st", nowMilli()}});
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
    db::GetDB().query<UserSession>().where("st < ?", cutoff).remove();
    sessionGuard().invalidate();
}

}  // namespace dv::sys
