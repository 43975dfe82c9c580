#include "app/sys/service/session_guard.h"

#include "app/sys/model/sys_models.h"
#include "core/db/db.h"
#include "core/db/prepared.h"
#include "core/log.h"

namespace dv::sys {

namespace {

bool readActive(int64_t userId, const std::string& sid) {
    return db::GetDB()
        .query<UserSession>()
        .alias("s")
        .join("JOIN dv_user u ON u.id = s.user_id")
        .where("s.user_id = ? AND s.sid = ? AND u.status = 1 AND u.deleted_at = 0", userId, sid)
        .exists();
}

}  // namespace

SessionGuard::SessionGuard(Reader read) : read_(read ? std::move(read) : Reader(readActive)) {}

bool SessionGuard::accountActive(int64_t userId, const std::string& sid) {
    const std::string key = std::to_string(userId) + "/" + sid;
    if (active_.get(key)) return true;
    uint64_t readFrom;
    {
        std::lock_guard lock(mu_);
        readFrom = generation_;
    }
    try {
        if (!read_(userId, sid)) return false;
    } catch (const std::exception& e) {
        log::error("session check failed", {{"error", std::string(e.what())}});
        return false;
    }
    std::lock_guard lock(mu_);
    // A change that answered while we read may have ended this session: the
    // answer holds for this call, which began before it, and is not kept.
    if (generation_ == readFrom) active_.put(key, true);
    return true;
}

void SessionGuard::invalidate() {
    std::lock_guard lock(mu_);
    ++generation_;
    active_.clear();
}

SessionGuard& sessionGuard() {
    static SessionGuard g;
    return g;
}

bool userHoldsMenu(int64_t userId, const std::vector<std::string>& menuPaths) {
    if (menuPaths.empty()) return false;
    try {
        // Joined tables state their own live-row conditions. Every
        // administration request runs this five-table join: it stays prepared
        // on its connection instead of being planned each time.
        auto& d = db::GetDB();
        auto grant = d.query<Resource>()
                         .alias("m")
                         .join("JOIN dv_role_resource rr ON rr.resource_id = m.id JOIN dv_role r ON r.id = rr.role_id "
                               "JOIN dv_user_role ur ON ur.role_id = r.id JOIN dv_user u ON u.id = ur.user_id")
                         .whereIn("m.path", menuPaths)
                         .where("u.id = ? AND m.status = 1 AND r.status = 1 AND u.status = 1 AND r.deleted_at = 0 AND "
                                "u.deleted_at = 0",
                                userId)
                         .limit(1);
        bool found = false;
        db::fetchPrepared(d, grant.selectStmt("1"), 1, [&](const db::Row&) { found = true; });
        return found;
    } catch (const std::exception& e) {
        log::error("permission query failed", {{"error", std::string(e.what())}});
        return false;
    }
}

}  // namespace dv::sys
