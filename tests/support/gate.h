#pragma once
// Holds threads until the test lets them go: opened once, every waiter and
// every later arrival goes on.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

namespace dv::test {

struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return open; });
    }
    void release() {
        {
            std::lock_guard lock(mu);
            open = true;
        }
        cv.notify_all();
    }
};

// A race seam's hold: the first call at `step` opens `reached` and stops
// until `release` opens; every other call passes.
struct HeldStep {
    std::string step;
    std::atomic<bool> taken{false};
    Gate reached, release;
    void at(std::string_view s) {
        if (s != step || taken.exchange(true)) return;
        reached.release();
        release.wait();
    }
};

}  // namespace dv::test
