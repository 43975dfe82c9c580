#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace dv {

// What one subsystem plugs into start-up and shutdown. The explicit lists in
// initialize/modules.cpp fix the order (start order and shutdown order
// differ), so nothing depends on registration or link order.
struct Module {
    std::string name;
    // Run by the start-up right after routers() has returned and before the
    // server binds its port, in the order of startSequence(); routers() does
    // not call it. Throwing ends start-up with the error.
    std::function<void()> start;
    // Runs under the shared 5-second shutdown deadline, in the order of
    // shutdownSequence(), even when the deadline has already passed; returns
    // the error text or "" (throwing counts as returning the error's text).
    std::function<std::string(std::chrono::steady_clock::time_point deadline)> shutdown;
    // Printed ahead of a shutdown error, e.g. "AI service shutdown:".
    std::string shutdownLabel;
};

}  // namespace dv
