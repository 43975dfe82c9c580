#include "app/ai/service/keys/access_token_index.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <thread>
#include <unordered_set>

#include "app/ai/service/gateway_repository.h"
#include "app/ai/service/pricing.h"
#include "app/ai/service/vault.h"
#include "core/db/db.h"
#include "core/db/handle.h"
#include "toolkit/crypto.h"
#include "toolkit/thread_name.h"
#include "toolkit/time.h"

namespace dv::ai {

namespace {

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr uint64_t kOneChange = uint64_t{1} << 32;
uint32_t changesOf(uint64_t g) { return static_cast<uint32_t>(g >> 32); }
uint32_t appliedOf(uint64_t g) { return static_cast<uint32_t>(g); }
// `a` is `b` or a later generation; the counts wrap.
bool atOrAfter(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) >= 0; }

}  // namespace

AccessTokenIndex::AccessTokenIndex(Clock now) : now_(now ? std::move(now) : Clock(steadyMs)) {}

std::optional<AccessToken> AccessTokenIndex::find(db::Database& db, CredentialVault& vault,
                                                  const std::string& candidate) {
    const uint64_t g = generations_.load(std::memory_order_acquire);
    if (appliedOf(g) != changesOf(g) || database_.load(std::memory_order_acquire) != db::handleSerial(db))
        refresh(db, vault, false, changesOf(g));
    return lookup(vault, candidate);
}

bool AccessTokenIndex::findHeld(db::Database& db, CredentialVault& vault, const std::string& candidate,
                                std::optional<AccessToken>& found) const {
    const uint64_t g = generations_.load(std::memory_order_acquire);
    if (appliedOf(g) != changesOf(g) || database_.load(std::memory_order_acquire) != db::handleSerial(db)) {
        if (!answersFor(db, changesOf(g))) return false;
    }
    found = lookup(vault, candidate);
    return true;
}

bool AccessTokenIndex::answersFor(db::Database& db, uint32_t seen) const {
    if (database_.load(std::memory_order_acquire) != db::handleSerial(db)) return false;
    if (atOrAfter(appliedOf(generations_.load(std::memory_order_acquire)), seen)) return true;
    const uint64_t failed = failed_.load(std::memory_order_acquire);
    return failed != 0 && atOrAfter(static_cast<uint32_t>(failed), seen);
}

std::optional<AccessToken> AccessTokenIndex::lookup(CredentialVault& vault, const std::string& candidate) const {
    // Without its key the vault opens nothing, so no key matches, whatever
    // was opened before the key went.
    if (!vault.Enabled()) return std::nullopt;
    const std::string digest = toolkit::sha256(candidate);
    std::shared_lock lock(mu_);
    auto it = byDigest_.find(digest);
    if (it == byDigest_.end()) return std::nullopt;
    return byId_.at(it->second).row;
}

void AccessTokenIndex::poll(db::Database& db, CredentialVault& vault) { refresh(db, vault, true, 0); }

void AccessTokenIndex::refresh(db::Database& db, CredentialVault& vault, bool periodic, uint32_t seen) {
    std::lock_guard sync(syncMu_);
    // The read this look-up waited for began after its change, or failed.
    if (!periodic && answersFor(db, seen)) return;
    // Taken before the read: a change counted later may be missing from
    // what it reads, so its look-ups wait for the next one.
    const uint32_t began = changesOf(generations_.load(std::memory_order_acquire));
    const bool first = database_ != db::handleSerial(db);
    // Now and then every enabled row is read again (without opening keys
    // whose sealed text is unchanged), for changes written past the services.
    const bool reloadAll = first || now_() - fullReadAt_ >= kFullReadMs;
    const int64_t startedAt = toolkit::getNowUnixMilli();
    try {
        if (reloadAll) {
            reload(db, vault, began);
        } else {
            const int64_t since = watermark_ - kOverlapMs;
            std::vector<AccessToken> rows;
            // One indexed range a column: SQLite answers the three as one
            // OR with a scan of the whole table. A row in two of them is
            // taken twice, which changes nothing.
            for (const char* changed : {"updated_at >= ?", "deleted_at >= ?", "last_used_at >= ?"}) {
                auto part = db.query<AccessToken>().unscoped().where(changed, since).all();
                rows.insert(rows.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
            }
            if (readHook_) readHook_();
            for (auto& row : rows) take(vault, row, began);
        }
    } catch (const std::exception&) {
        // The database is away: the keys held go on answering, for the
        // look-ups waiting on this read too, and the next read (a second
        // later) takes everything since the last one that succeeded.
        failed_.store(kFailed | began, std::memory_order_release);
        if (first) throw;
        return;
    }
    watermark_ = startedAt;
    publish(began);
}

void AccessTokenIndex::publish(uint32_t began) {
    {
        // What this read saw is at least as new as those drops.
        std::unique_lock lock(mu_);
        std::erase_if(droppedAt_, [began](const auto& d) { return atOrAfter(began, d.second); });
    }
    failed_.store(0, std::memory_order_release);
    uint64_t g = generations_.load(std::memory_order_relaxed);
    while (!generations_.compare_exchange_weak(g, (g & ~uint64_t{0xffffffff}) | began, std::memory_order_acq_rel)) {
    }
}

std::shared_ptr<void> AccessTokenIndex::pollInBackground(std::function<db::Database*()> db,
                                                         std::shared_ptr<CredentialVault> vault) {
    struct Poller {
        std::mutex mu;
        std::condition_variable wake;
        bool stopping = false;
        std::thread thread;
        ~Poller() {
            {
                std::lock_guard lock(mu);
                stopping = true;
            }
            wake.notify_all();
            if (thread.joinable()) thread.join();
        }
    };
    auto pollOnce = [this, db = std::move(db), vault = std::move(vault)] {
        db::Database* d = db();
        if (!d) return;
        try {
            poll(*d, *vault);
        } catch (const std::exception&) {
            // Nothing read yet: the next poll, or the first look-up, tries again.
        }
    };
    pollOnce();
    auto poller = std::make_shared<Poller>();
    poller->thread = std::thread([p = poller.get(), pollOnce = std::move(pollOnce)] {
        toolkit::nameThisThread("dv-key-index");
        std::unique_lock lock(p->mu);
        for (;;) {
            if (p->wake.wait_for(lock, std::chrono::milliseconds(kRefreshMs), [p] { return p->stopping; })) return;
            lock.unlock();
            pollOnce();
            lock.lock();
        }
    });
    return poller;
}

void AccessTokenIndex::reload(db::Database& db, CredentialVault& vault, uint32_t began) {
    auto rows = db.query<AccessToken>().where("status = ?", 1).all();
    if (readHook_) readHook_();
    const bool sameDatabase = database_.load() == db::handleSerial(db);
    {
        // Keys held that are no longer among the enabled ones go; the others
        // are matched again by their sealed text, so only changed ones are opened.
        std::unordered_set<int64_t> live;
        for (const auto& row : rows) live.insert(row.ID);
        std::unique_lock lock(mu_);
        if (!sameDatabase) {
            byDigest_.clear();
            byId_.clear();
            droppedAt_.clear();
        }
        std::vector<int64_t> gone;
        for (const auto& [id, held] : byId_)
            if (!live.count(id)) gone.push_back(id);
        for (int64_t id : gone) dropLocked(id);
    }
    for (auto& row : rows) take(vault, row, began);
    database_.store(db::handleSerial(db));
    fullReadAt_ = now_();
}

void AccessTokenIndex::take(CredentialVault& vault, AccessToken& row, uint32_t began) {
    if (row.DeletedAt != 0 || row.Status != 1) {
        std::unique_lock lock(mu_);
        dropLocked(row.ID);
        return;
    }
    {
        std::unique_lock lock(mu_);
        auto it = byId_.find(row.ID);
        if (it != byId_.end() && it->second.row.Token == row.Token) {
            it->second.row = std::move(row);
            return;
        }
    }
    // A new key or a new sealed text: open it outside the lock.
    std::optional<std::string> plain;
    if (row.Token.size() >= kEncryptedPrefix.size() && isEncryptedCredential(row.Token)) {
        ++opens_;
        try {
            plain = vault.Decrypt(row.Token);
        } catch (const std::exception&) {
        }
    }
    std::unique_lock lock(mu_);
    // Read before the key was dropped here: the row may be the revoked one.
    if (auto d = droppedAt_.find(row.ID); d != droppedAt_.end() && !atOrAfter(began, d->second)) return;
    dropLocked(row.ID);
    if (!plain) return;  // digest-only or unreadable: never matches
    std::string digest = toolkit::sha256(*plain);
    const int64_t id = row.ID;
    // Two keys with one text (only if stored by hand): the first read wins,
    // as the scan in database order would pick it.
    if (byDigest_.count(digest)) return;
    byDigest_[digest] = id;
    byId_[id] = Held{std::move(row), std::move(digest)};
}

void AccessTokenIndex::dropLocked(int64_t id) {
    auto it = byId_.find(id);
    if (it == byId_.end()) return;
    auto d = byDigest_.find(it->second.digest);
    if (d != byDigest_.end() && d->second == id) byDigest_.erase(d);
    byId_.erase(it);
}

void AccessTokenIndex::applyUsage(const std::vector<AccessTokenUsageDelta>& deltas) {
    std::unique_lock lock(mu_);
    for (const auto& u : deltas) {
        auto it = byId_.find(u.TokenID);
        if (it == byId_.end()) continue;
        addUsageTo(it->second.row, u);
    }
}

void AccessTokenIndex::clear() { generations_.fetch_add(kOneChange, std::memory_order_acq_rel); }

void AccessTokenIndex::drop(const std::vector<int64_t>& ids) {
    // Counted first: a read that begins after this sees the commit; one that
    // began before must not put the rows back.
    const uint32_t at = changesOf(generations_.fetch_add(kOneChange, std::memory_order_acq_rel)) + 1;
    std::unique_lock lock(mu_);
    for (int64_t id : ids) {
        dropLocked(id);
        droppedAt_[id] = at;
    }
}

size_t AccessTokenIndex::knownCount() const {
    std::shared_lock lock(mu_);
    return byId_.size();
}

AccessTokenIndex& accessTokenIndex() {
    static AccessTokenIndex index;
    return index;
}

}  // namespace dv::ai
