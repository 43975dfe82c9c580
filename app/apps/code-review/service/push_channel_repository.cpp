/*
 * Reads and rewrites one project's push channel rows through the ORM. Lookups are single queries
 * filtered by project. The rewrite runs in one transaction: it locks the project row, hands the
 * stored configurations to the caller's callback and swaps the old rows for the ones it returns.
 */
#include "app/apps/code-review/service/push_channel_repository.h"

#include "core/db/db.h"
#include "toolkit/time.h"

namespace dv::review {

namespace {
// A save stamps all its rows in one millisecond; their IDs keep its order.
constexpr const char* kOldestFirst = "created_at ASC, id ASC";
}  // namespace

std::vector<PushChannel> PushChannelRepository::List(int64_t projectId) {
    return db::GetDB().query<PushChannel>().where("project_id = ?", projectId).orderBy(kOldestFirst).all();
}

std::vector<PushChannel> PushChannelRepository::ListEnabled(int64_t projectId) {
    return db::GetDB()
        .query<PushChannel>()
        .where("project_id = ? AND enabled = ?", projectId, true)
        .orderBy(kOldestFirst)
        .all();
}

// Both conditions must hold, so an ID that belongs to another project finds nothing.
std::optional<PushChannel> PushChannelRepository::Find(int64_t projectId, int64_t id) {
    return db::GetDB().query<PushChannel>().where("id = ? AND project_id = ?", id, projectId).find();
}

void PushChannelRepository::Replace(int64_t projectId,
                                    const std::function<std::vector<PushChannel>(const StoredConfigs&)>& build) {
    db::GetDB().transaction([&](db::Tx& tx) {
        tx.lockById<Project>(projectId);
        StoredConfigs stored;
        for (const auto& row : tx.query<PushChannel>().where("project_id = ?", projectId).all()) stored[row.ID] = row.Config;
        auto rows = build(stored);
        // The returned rows are the whole new list: a channel the callback leaves out is gone, and
        // an empty list clears the project.
        if (!stored.empty()) tx.query<PushChannel>().where("project_id = ?", projectId).remove();
        for (auto& row : rows) {
            // Overwrites an ID the callback may have set, so IDs known from before a save no
            // longer match a row.
            row.ID = db::GetId();
            row.CreatedAt = toolkit::getNowUnixMilli();
            tx.create(row);
        }
    });
}

}  // namespace dv::review
