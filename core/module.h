#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace dv {

// What one subsystem plugs into start-up and shutdown. The assembly calls the
// hooks in the order the start-up sequence fixes (migration order, route-group
// order, shutdown order), not in registration order; see initialize/modules.cpp.
struct Module {
    std::string name;
    // Started after the routes are mounted and before the server listens.
    std::function<void()> start;
    // Runs under the shared shutdown deadline; returns the error text or "".
    std::function<std::string(std::chrono::steady_clock::time_point deadline)> shutdown;
    // Printed ahead of a shutdown error, e.g. "AI service shutdown:".
    std::string shutdownLabel;
};

}  // namespace dv
