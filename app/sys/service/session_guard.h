#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace dv::sys {

// Per-request checks behind the token: an account token is honoured only
// while its login session row exists and its user is live and enabled.
// Positive answers are kept for a few seconds; every change to users or
// sessions through this process drops them at once.
class SessionGuard {
public:
    bool accountActive(int64_t userId, const std::string& sid);
    void invalidate();
};

SessionGuard& sessionGuard();

// True when one of the user's live, enabled roles grants a live, enabled
// menu entry with one of `menuPaths`, and the user is live and enabled.
// A query error counts as no grant.
bool userHoldsMenu(int64_t userId, const std::vector<std::string>& menuPaths);

}  // namespace dv::sys
