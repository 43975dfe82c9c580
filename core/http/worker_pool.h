#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace dv::http {

// Threads for blocking handlers. A job never waits for a busy worker while
// the pool is below its cap: a new thread starts instead, so long polls and
// event streams cannot starve short requests. Threads that stay idle past
// `idleTimeout` end, down to `minThreads`. Worker stacks are small; deep
// recursion does not belong in a handler.
class WorkerPool {
public:
    struct Options {
        std::size_t minThreads = 4;
        std::size_t maxThreads = 10000;
        std::size_t stackBytes = 512 * 1024;
        std::chrono::milliseconds idleTimeout{30000};
    };
    WorkerPool();
    explicit WorkerPool(Options options);
    // Waits for queued and running jobs, then for every thread to end.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void submit(std::function<void()> job);

    std::size_t threads() const;
    std::size_t idle() const;

private:
    static void* threadMain(void* self);
    void run();
    bool spawn();

    Options options_;
    mutable std::mutex mu_;
    std::condition_variable wake_;
    std::condition_variable exited_;
    std::deque<std::function<void()>> jobs_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace dv::http
