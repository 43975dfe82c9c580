#pragma once
// The enabled gateway keys of the database, held in memory for the relay and
// the key sign-in: the SHA-256 digest of each key's plain text leads to the
// key's row, so a presented text costs one digest and one map look-up, and a
// text that matches no key opens nothing.
//
// Freshness: the first look-up reads and opens every enabled key. After that
// the periodic read, run every second by the server's own thread
// (pollInBackground), never by a look-up, takes only the rows changed since
// the previous read (created, edited, switched, rotated, deleted or used,
// judged by updated_at, deleted_at and last_used_at, each indexed), and
// opens only keys whose sealed text changed. A change made through this
// process calls clear(), after which the next look-up reads the changed rows
// before it answers. So a change made by another server on the same
// database is seen within about a second, one made here at once; expiry is
// judged at each use. While the database cannot be read, the keys held go on
// working. Only digests and rows are kept, never plain key texts.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/ai/model/ai_models.h"

namespace dv::db {
class Database;
}

namespace dv::ai {

class CredentialVault;
struct AccessTokenUsageDelta;

class AccessTokenIndex {
public:
    using Clock = std::function<int64_t()>;  // milliseconds, monotonic
    static constexpr int64_t kRefreshMs = 1000;
    // Rows stamped this long before the previous read are read again, for
    // transactions that committed late and for clocks of other servers.
    static constexpr int64_t kOverlapMs = 10000;
    // Every enabled row is read again this often, for changes that bypass
    // the services (raw SQL that stamps none of those columns).
    static constexpr int64_t kFullReadMs = 300000;

    explicit AccessTokenIndex(Clock now = {});

    // The enabled live key whose plain text is `candidate` (already trimmed).
    // Throws the database's error when the keys cannot be read.
    std::optional<AccessToken> find(db::Database& db, CredentialVault& vault, const std::string& candidate);
    // find from the rows held alone: false, leaving `found` as it was, when
    // find would first read the database.
    bool findHeld(db::Database& db, CredentialVault& vault, const std::string& candidate,
                  std::optional<AccessToken>& found) const;

    // A key was created, changed, rotated, switched or deleted here.
    void clear();

    // The periodic read, now: the rows changed since the previous read (or,
    // now and then, every enabled row). Throws the database's error only
    // while no keys have been read yet.
    void poll(db::Database& db, CredentialVault& vault);
    // Runs poll every kRefreshMs on a thread of its own, over the database
    // that `db` gives at the time (none: skipped), until the returned handle
    // is dropped. The first poll runs here before it returns, so that a
    // server reads its keys before it takes calls rather than in the first.
    [[nodiscard]] std::shared_ptr<void> pollInBackground(std::function<db::Database*()> db,
                                                         std::shared_ptr<CredentialVault> vault);

    // Held across a write of key usage together with applyUsage(), and across
    // each read of changed rows, so that a read never overtakes a usage write
    // that it does not yet see.
    std::mutex& usageMutex() { return syncMu_; }
    // Adds usage that has just been committed to the database to the rows
    // held (caller holds usageMutex()).
    void applyUsage(const std::vector<AccessTokenUsageDelta>& deltas);

    size_t knownCount() const;
    // Keys opened with the vault since construction.
    uint64_t opens() const { return opens_; }

private:
    // `periodic`: read even when nothing here changed.
    void refresh(db::Database& db, CredentialVault& vault, bool periodic);
    std::optional<AccessToken> lookup(CredentialVault& vault, const std::string& candidate) const;
    void reload(db::Database& db, CredentialVault& vault);
    void take(CredentialVault& vault, AccessToken& row);
    void dropLocked(int64_t id);

    Clock now_;
    std::mutex syncMu_;
    std::atomic<bool> stale_{true};
    std::atomic<uint64_t> opens_{0};
    std::atomic<uint64_t> database_{0};  // serial of the handle read; 0: none yet
    int64_t watermark_ = 0;  // wall-clock ms at the start of the last read
    int64_t fullReadAt_ = 0;  // monotonic ms of the last read of every row

    mutable std::shared_mutex mu_;
    std::unordered_map<std::string, int64_t> byDigest_;
    struct Held {
        AccessToken row;
        std::string digest;
    };
    std::unordered_map<int64_t, Held> byId_;
};

// The one index of the process, shared by the key service and the gateway
// repository.
AccessTokenIndex& accessTokenIndex();

}  // namespace dv::ai
