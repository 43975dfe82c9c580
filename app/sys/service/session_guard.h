#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "toolkit/ttl_cache.h"

namespace dv::sys {

// Per-request checks behind the token: an account token is honoured only
// while its login session row exists and its user is live and enabled.
// Positive answers are kept for a few seconds; every change to users or
// sessions through this process drops them at once, and a read that began
// before the change does not store its answer.
class SessionGuard {
public:
    // Whether the session row exists and its user is live and enabled;
    // throws when the database cannot be read.
    using Reader = std::function<bool(int64_t userId, const std::string& sid)>;
    explicit SessionGuard(Reader read = {});

    bool accountActive(int64_t userId, const std::string& sid);
    void invalidate();

private:
    Reader read_;
    std::mutex mu_;  // orders each store's generation check against invalidate
    uint64_t generation_ = 0;
    TtlCache<bool> active_{std::chrono::seconds(3), 10000};
};

SessionGuard& sessionGuard();

// True when one of the user's live, enabled roles grants a live, enabled
// menu entry with one of `menuPaths`, and the user is live and enabled.
// A query error counts as no grant.
bool userHoldsMenu(int64_t userId, const std::vector<std::string>& menuPaths);

}  // namespace dv::sys
