#pragma once
// The health answer, kept apart from what it reports on: the ping runs on a
// thread of its own, one at a time, and every probe that arrives meanwhile
// shares its outcome; the answer is written by the connection's I/O thread,
// so neither a queue of request workers nor a database pool whose
// connections are all held can hold it up. A probe whose ping has not
// answered within the bound is answered unavailable; the ping goes on, and
// the first probe after it ends starts the next one, so a database that
// hangs holds one thread.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "core/http/worker_pool.h"

namespace dv::http {
class Context;
}

namespace dv::ai {

// Long enough for a round trip on a loaded machine, short enough for a
// liveness probe's time-out of a second.
inline constexpr std::chrono::milliseconds kHealthBound{750};

class HealthCheck {
public:
    // `ping` throws when the database does not answer.
    HealthCheck(std::function<void()> ping, std::chrono::milliseconds bound = kHealthBound);
    ~HealthCheck();
    HealthCheck(const HealthCheck&) = delete;
    HealthCheck& operator=(const HealthCheck&) = delete;

    // 200 {"status":"ok","database":"ok"} when the ping succeeds within the
    // bound, else 503 {"status":"unhealthy","database":"unavailable"}.
    void answer(http::Context& ctx);

    struct Flight;

private:
    // The ping under way, or a new one started.
    std::shared_ptr<Flight> join();

    std::function<void()> ping_;
    std::chrono::milliseconds bound_;
    std::mutex mu_;
    std::shared_ptr<Flight> flight_;
    http::WorkerPool pinger_;  // last: a ping under way ends before the rest goes
};

}  // namespace dv::ai
