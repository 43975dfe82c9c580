#pragma once
// In-process index from the SHA-256 digest of a gateway key's plain text to
// the key's ID, so that finding a presented key does not open every enabled
// key on every request. Entries are filled as keys are opened; every change
// to a key clears the whole index; unknown digests are remembered briefly.
// Only digests are kept, never key texts.
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace dv::ai {

class AccessTokenIndex {
public:
    static constexpr int64_t kMissingTtlMs = 5000;
    static constexpr size_t kMaxMissing = 4096;

    struct Lookup {
        enum Kind { Unknown, Known, Missing } kind = Unknown;
        int64_t id = 0;
        uint64_t epoch = 0;  // pass back to remember*(): a clear in between voids them
    };

    Lookup find(const std::string& digest, int64_t nowMs) const;
    void remember(const std::string& digest, int64_t id, uint64_t epoch);
    void rememberMissing(const std::string& digest, int64_t nowMs, uint64_t epoch);
    void forget(const std::string& digest);
    // Any key was created, changed, rotated, switched or deleted.
    void clear();

    size_t knownCount() const;

private:
    mutable std::shared_mutex mu_;
    uint64_t epoch_ = 1;
    std::unordered_map<std::string, int64_t> known_;
    std::unordered_map<std::string, int64_t> missing_;  // digest -> expiry (Unix ms)
};

// The one index of the process, shared by the key service and the gateway
// repository.
AccessTokenIndex& accessTokenIndex();

}  // namespace dv::ai
