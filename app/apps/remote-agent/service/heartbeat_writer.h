#pragma once
// Heartbeats committed together: what arrived while one transaction ran
// goes in the next, so a thousand agents a second cost a few commits (each
// of which waits for the disk on SQLite's default) rather than a thousand.
// A caller is told once its transaction has committed, by a callback, so
// that no thread waits for the disk but the writer's: a crash loses only
// heartbeats whose callers were not told yet.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "app/apps/remote-agent/service/agent_repository.h"

namespace dv::remoteagent {

class HeartbeatWriter {
public:
    // Writes the batch in one transaction; per heartbeat whether the agent's
    // row took it (false: the agent is disabled, or the heartbeat was
    // refused: its `refused` says why).
    using Write = std::function<std::vector<bool>(std::vector<HeartbeatWrite>&)>;

    // Runs a job elsewhere (a pool's submit).
    using HandOff = std::function<void(std::function<void()>)>;

    // No thread runs until the first heartbeat. With `handOff`, the callers
    // of one transaction are told by one job handed to it, in their order,
    // rather than on the writer's thread. A transaction starts at most once
    // per `tick` (none: as soon as the previous one ended); what arrives
    // meanwhile shares it, and a stop does not wait for it.
    explicit HeartbeatWriter(Write write, HandOff handOff = nullptr,
                             std::chrono::milliseconds tick = std::chrono::milliseconds(0))
        : write_(std::move(write)), handOff_(std::move(handOff)), tick_(tick) {}
    ~HeartbeatWriter();
    HeartbeatWriter(const HeartbeatWriter&) = delete;
    HeartbeatWriter& operator=(const HeartbeatWriter&) = delete;

    // Whether the agent's row took it, or the transaction's error (else the
    // heartbeat's own refusal).
    using Done = std::function<void(bool written, std::exception_ptr error)>;

    // Queues the heartbeat for the next transaction; `done` runs once that
    // ended, on the writer's thread (so it must be brief) or in the handed-off
    // job. A heartbeat queued
    // before the writer is destroyed is still written.
    void submit(HeartbeatWrite heartbeat, Done done);
    // Waits for the transaction that carries it; throws its error.
    bool record(HeartbeatWrite heartbeat);
    // Transactions committed, and heartbeats waiting for the next one.
    uint64_t commits() const;
    std::size_t queued() const;

private:
    struct Pending {
        HeartbeatWrite heartbeat;
        Done done;
    };
    void run();

    Write write_;
    HandOff handOff_;
    const std::chrono::milliseconds tick_;
    mutable std::mutex mu_;
    std::condition_variable_any queued_;
    std::deque<Pending> queue_;
    uint64_t commits_ = 0;
    bool stopping_ = false;
    std::once_flag started_;
    std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace dv::remoteagent
