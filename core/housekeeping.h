#pragma once
// The housekeeping tick: one background thread that, every 10 s, has the
// holders of kept connections close what has sat idle (the database pools'
// surplus idle connections, the upstream connections of quiet transfer
// loops). Giving freed memory back is the allocator's work, not this tick's.
#include <chrono>
#include <functional>
#include <memory>

namespace dv::core {

// Starts the thread, running every task each `every`. Later calls do nothing.
void startHousekeeping(std::chrono::milliseconds every = std::chrono::seconds(10));

// Registers `task` with the tick: it runs on the tick's thread until the
// handle returned is dropped; dropping it waits for a run in progress.
[[nodiscard]] std::shared_ptr<void> onHousekeeping(std::function<void()> task);

// Runs every registered task now, on the calling thread; what the tick does.
void runHousekeepingNow();

}  // namespace dv::core
