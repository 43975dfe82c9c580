/*
 * Answers which ID a key digest belongs to from two maps under one reader-writer lock, one of
 * found digests and one of digests known to match nothing. A caller runs find(), resolves an
 * Unknown digest elsewhere, then hands the epoch it got back to remember() or rememberMissing();
 * clear() raises the epoch, so results begun before it are dropped.
 */
#include "app/ai/service/access_token_index.h"

#include <mutex>

namespace dv::ai {

AccessTokenIndex::Lookup AccessTokenIndex::find(const std::string& digest, int64_t nowMs) const {
    std::shared_lock lock(mu_);
    Lookup out;
    out.epoch = epoch_;
    if (auto it = known_.find(digest); it != known_.end()) {
        out.kind = Lookup::Known;
        out.id = it->second;
    } else if (auto m = missing_.find(digest); m != missing_.end() && m->second > nowMs) {
        // An expired entry reads as Unknown and is left in place, since the shared lock permits no
        // erase.
        out.kind = Lookup::Missing;
    }
    return out;
}

void AccessTokenIndex::remember(const std::string& digest, int64_t id, uint64_t epoch) {
    std::unique_lock lock(mu_);
    if (epoch != epoch_) return;
    known_[digest] = id;
    missing_.erase(digest);
}

void AccessTokenIndex::rememberMissing(const std::string& digest, int64_t nowMs, uint64_t epoch) {
    std::unique_lock lock(mu_);
    if (epoch != epoch_) return;
    if (missing_.size() >= kMaxMissing) {
        std::erase_if(missing_, [&](const auto& e) { return e.second <= nowMs; });
        // Many distinct unknown texts at once: start over rather than grow.
        if (missing_.size() >= kMaxMissing) missing_.clear();
    }
    // Marked at 10000, the digest reads Missing through 14999 and Unknown from 15000.
    missing_[digest] = nowMs + kMissingTtlMs;
}

void AccessTokenIndex::forget(const std::string& digest) {
    std::unique_lock lock(mu_);
    known_.erase(digest);
    missing_.erase(digest);
}

void AccessTokenIndex::clear() {
    std::unique_lock lock(mu_);
    ++epoch_;
    known_.clear();
    missing_.clear();
}

size_t AccessTokenIndex::knownCount() const {
    std::shared_lock lock(mu_);
    return known_.size();
}

AccessTokenIndex& accessTokenIndex() {
    static AccessTokenIndex index;
    return index;
}

}  // namespace dv::ai
