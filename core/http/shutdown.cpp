/*
 * One mutex-guarded stop source carries the signal: raising, polling and waiting share it, until a
 * reset swaps in a fresh one.
 */
#include "core/http/shutdown.h"

#include <condition_variable>
#include <mutex>

namespace dv::shutdown {
namespace {
std::mutex mu;
std::stop_source source;
}  // namespace

void request() {
    std::stop_source s;
    {
        std::lock_guard lock(mu);
        s = source;
    }
    // Made on a copy after mu is released, because stop callbacks run inside this call and may
    // take mu through token().
    s.request_stop();
}

bool requested() noexcept {
    std::lock_guard lock(mu);
    return source.stop_requested();
}

std::stop_token token() {
    std::lock_guard lock(mu);
    return source.get_token();
}

bool waitFor(std::chrono::steady_clock::duration d) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    auto t = token();
    cv.wait_for(lock, t, d, [] { return false; });
    return !t.stop_requested();
}

void resetForTests() {
    std::lock_guard lock(mu);
    source = std::stop_source();
}

}  // namespace dv::shutdown
