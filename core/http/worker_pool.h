#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace dv::http {

// Threads for blocking handlers. A job never waits for a busy worker while
// the pool is below its cap: a new thread starts instead, so long polls and
// event streams cannot starve short requests. A job goes straight to the
// most recently idle worker (its cache is warm); threads that stay idle past
// `idleTimeout` end, down to `minThreads`. Worker stacks are small; deep
// recursion does not belong in a handler.
class WorkerPool {
public:
    struct Options {
        std::size_t minThreads = 4;
        std::size_t maxThreads = 16384;
        std::size_t stackBytes = 512 * 1024;
        std::chrono::milliseconds idleTimeout{30000};
        const char* threadName = "dv-worker";  // as profiles and /proc show the threads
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
    struct Worker {
        std::condition_variable wake;
        std::function<void()> job;
    };
    struct Start {
        WorkerPool* pool;
        std::function<void()> job;
    };
    static void* threadMain(void* start);
    void run(std::function<void()> first);

    Options options_;
    mutable std::mutex mu_;
    std::condition_variable exited_;
    std::vector<Worker*> idle_;  // most recently idle last
    std::deque<std::function<void()>> backlog_;  // only at the cap
    std::size_t threads_ = 0;
    bool stopping_ = false;
};

}  // namespace dv::http
