// The global handle and the base-record helpers.
#include <atomic>
#include <mutex>

#include "config/config.h"
#include "core/db/db.h"

namespace dv::db {

namespace {
std::mutex gMu;
std::shared_ptr<Database> gDb;
std::atomic<Database*> gPtr{nullptr};

// Snowflake IDs: 41 bits of milliseconds since 1288834974657, 10 bits of
// node, 12 bits of sequence; steady-clock based so they never go backwards.
class IdGen {
public:
    explicit IdGen(int64_t node) : node_(node) {
        using namespace std::chrono;
        auto wall = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
        base_ = steady_clock::now() - milliseconds(wall - kEpoch);
    }
    int64_t next() {
        std::lock_guard lock(mu_);
        int64_t now = elapsed();
        if (now == time_) {
            step_ = (step_ + 1) & 4095;
            if (step_ == 0)
                while (now <= time_) now = elapsed();
        } else {
            step_ = 0;
        }
        time_ = now;
        return (now << 22) | (node_ << 12) | step_;
    }

private:
    static constexpr int64_t kEpoch = 1288834974657;
    int64_t elapsed() const {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now() - base_).count();
    }
    std::mutex mu_;
    std::chrono::steady_clock::time_point base_;
    int64_t time_ = 0, step_ = 0, node_;
};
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
    static IdGen* gen = [] {
        int64_t node = 0;
        if (auto cfg = config::get()) node = cfg->system.node;
        if (node < 0 || node > 1023) throw Error("Node number must be between 0 and 1023");
        return new IdGen(node);
    }();
    return gen->next();
}

MODEL NewModel(const Creator& caller) {
    MODEL m;
    m.ID = GetId();
    m.CreatedId = caller.id;
    m.CreatedBy = caller.username;
    m.CreatedAt = nowMillis();
    return m;
}

}  // namespace dv::db
