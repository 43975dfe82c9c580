// The global handle and the base-record helpers.
#include <atomic>
#include <mutex>

#include "config/config.h"
#include "core/db/db.h"
#include "toolkit/snowflake/snowflake.h"
#include "toolkit/time.h"

namespace dv::db {

namespace {
std::mutex gMu;
std::shared_ptr<Database> gDb;
std::atomic<Database*> gPtr{nullptr};

}  // namespace

Database& GetDB() {
    Database* p = gPtr.load(std::memory_order_acquire);
    if (!p) throw Error("database not initialised");
    return *p;
}

bool hasDB() { return gPtr.load(std::memory_order_acquire) != nullptr; }

void setDB(std::shared_ptr<Database> db) {
    std::lock_guard lock(gMu);
    // The handle is never closed while the process runs: a previous one
    // stays alive for callers that still hold a reference.
    static std::vector<std::shared_ptr<Database>> retired;
    if (gDb) retired.push_back(gDb);
    gDb = std::move(db);
    gPtr.store(gDb.get(), std::memory_order_release);
}

int64_t GetId() {
    // One generator for the whole process: records and every other ID user
    // share its sequence, so two IDs can never collide.
    int64_t node = 0;
    if (auto cfg = config::get()) node = cfg->system.node;
    return snowflake::id(node).int64();
}

MODEL NewModel(const Creator& caller) {
    MODEL m;
    m.ID = GetId();
    m.CreatedId = caller.id;
    m.CreatedBy = caller.username;
    m.CreatedAt = toolkit::getNowUnixMilli();
    return m;
}

}  // namespace dv::db
