#pragma once
// The enabled gateway keys of the database, held in memory for the relay and
// the key sign-in: the SHA-256 digest of each key's plain text leads to the
// key's row, so a presented text costs one digest and one map look-up, and a
// text that matches no key opens nothing.
//
// Who writes the map: only a read of the database (the first look-up's, the
// periodic one's or a look-up's, one at a time under syncMu_), usage just
// committed (applyUsage), and drop(), which removes the keys that a change
// made here has just revoked.
//
// When a look-up may answer from the map: each change made through this
// process counts one change generation (clear() or drop(), called after its
// commit and before it answers), and each read publishes, when it has
// finished, the generation that had been counted when it began. A look-up
// takes the count as it starts and answers from the map only once a read
// that began at that count or later has finished: one atomic load while
// nothing changed. Otherwise, on the worker path (find), it waits for the
// read under way and, if that one began before the change, runs one itself;
// on the I/O path (findHeld) it never blocks: it hands the call to the worker
// path. So a change that has answered here holds for every look-up that
// starts after it, whatever read was under way. A read that began before a
// drop() never puts the dropped key back.
//
// While the database cannot be read: a failed read leaves the keys held
// answering as they were, and look-ups that a failed read would have served
// answer from them too, on both paths, without reading again (the periodic
// read retries every second); only keys never read yet fail. A disable,
// delete or reset made here while the database is down did not commit, so it
// answered an error and its key goes on.
//
// Another server's changes come with the periodic read, run every second by
// the server's own thread (pollInBackground), never by a look-up: it takes
// only the rows changed since the previous read (created, edited, switched,
// rotated, deleted or used, judged by updated_at, deleted_at and
// last_used_at, each indexed), and opens only keys whose sealed text
// changed. Expiry is judged at each use. Only digests and rows are kept,
// never plain key texts.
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

    // Called by each read between its queries and taking their rows into
    // the map; a throw fails the read. Set before the index is shared (tests
    // hold a read there, or fail it).
    void setReadHook(std::function<void()> hook) { readHook_ = std::move(hook); }

    // The enabled live key whose plain text is `candidate` (already trimmed).
    // Throws the database's error when no key of this database has been read.
    std::optional<AccessToken> find(db::Database& db, CredentialVault& vault, const std::string& candidate);
    // find from the rows held alone: false, leaving `found` as it was, when
    // find would first read the database.
    bool findHeld(db::Database& db, CredentialVault& vault, const std::string& candidate,
                  std::optional<AccessToken>& found) const;

    // A key was created, changed, rotated, switched or deleted here, and has
    // been committed (or the change failed): look-ups read before they answer.
    void clear();
    // As clear(), for keys that were disabled, deleted or re-keyed here and
    // have been committed: their held rows go at once, so that they stay
    // refused even when the next read fails.
    void drop(const std::vector<int64_t>& ids);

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
    // The map may answer a look-up that started when `seen` changes had been
    // counted: a read begun since has finished, or failed.
    bool answersFor(db::Database& db, uint32_t seen) const;
    // Reads unless the map already answers for `seen`; `periodic`: reads in
    // any case.
    void refresh(db::Database& db, CredentialVault& vault, bool periodic, uint32_t seen);
    std::optional<AccessToken> lookup(CredentialVault& vault, const std::string& candidate) const;
    void reload(db::Database& db, CredentialVault& vault, uint32_t began);
    // `began`: the generation of the read the row comes from.
    void take(CredentialVault& vault, AccessToken& row, uint32_t began);
    void dropLocked(int64_t id);
    void publish(uint32_t began);

    Clock now_;
    std::function<void()> readHook_;
    std::mutex syncMu_;
    // High half: changes counted here; low half: the count when the last
    // finished read began. Equal: the map answers.
    std::atomic<uint64_t> generations_{0};
    // kFailed | the count when the last read began, while that read failed
    // and none has succeeded since; 0 otherwise.
    std::atomic<uint64_t> failed_{0};
    static constexpr uint64_t kFailed = uint64_t{1} << 32;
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
    // Keys dropped at a generation that no finished read has reached yet.
    std::unordered_map<int64_t, uint32_t> droppedAt_;
};

// The one index of the process, shared by the key service and the gateway
// repository.
AccessTokenIndex& accessTokenIndex();

}  // namespace dv::ai
