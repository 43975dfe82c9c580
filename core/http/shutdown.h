#pragma once
#include <chrono>
#include <stop_token>

// The process-wide shutdown signal. Every long wait in the system (long
// polls, event streams, keep-alive loops, retry back-offs) waits through it,
// so that the graceful stop of the HTTP server is never held up by a wait
// that would otherwise run for minutes.
namespace dv::shutdown {

// Raises the signal once; later calls change nothing.
void request();
bool requested() noexcept;

// Fires when shutdown is requested. Use with std::condition_variable_any:
//   cv.wait_for(lock, dv::shutdown::token(), timeout, predicate);
std::stop_token token();

// Sleeps for `d` or until shutdown is requested. Returns true when the whole
// time passed, false when woken by shutdown:
//   while (dv::shutdown::waitFor(15s)) sendKeepAlive();
bool waitFor(std::chrono::steady_clock::duration d);

// Lowers the signal again; only the tests start and stop servers repeatedly.
void resetForTests();

}  // namespace dv::shutdown
