#include "app/sys/service/session_guard.h"

#include "app/sys/model/sys_models.h"
#include "core/db/db.h"
#include "core/db/prepared.h"
#include "core/log.h"
#include "toolkit/ttl_cache.h"

namespace dv::sys {

namespace {
TtlCache<bool>& activeCache() {
    static TtlCache<bool> cache(std::chrono::seconds(3), 10000);
    return cache;
}
}  // namespace

bool SessionGuard::accountActive(int64_t userId, const std::string& sid) {
    const std::string key = std::to_string(userId) + "/" + sid;
    if (activeCache().get(key)) return true;
    try {
        const bool live = db::GetDB()
                              .query<UserSession>()
                              .alias("s")
                              .join("JOIN dv_user u ON u.id = s.user_id")
                              .where("s.user_id = ? AND s.sid = ? AND u.status = 1 AND u.deleted_at = 0", userId, sid)
                              .exists();
        if (!live) return false;
    } catch (const std::exception& e) {
        log::error("session check failed", {{"error", std::string(e.what())}});
        return false;
    }
    activeCache().put(key, true);
    return true;
}

void SessionGuard::invalidate() { activeCache().clear(); }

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
