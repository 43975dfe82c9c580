#pragma once
// Holds threads until the test lets them go: opened once, every waiter and
// every later arrival goes on.
#include <condition_variable>
#include <mutex>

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

}  // namespace dv::test
