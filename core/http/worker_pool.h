#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace dv::http {

// Threads for blocking handlers. A few jobs run at once (`runLimit`, one per
// two cores: the I/O threads and the transfer loops take the other half); a
// job past that waits its turn in order of arrival, so that under load the
// I/O and transfer threads, each serving many requests, do not queue for a
// core behind hundreds of workers that serve one each, and no request is
// served out of turn by the kernel's choice among them. A job that has run
// for `stallAfter` is taken for blocked (a long poll, a wait on an upstream
// or a lock) and no longer counts, and when no job at all ends for that long
// none of the running ones counts: each tick the places so given up go to
// as many queued jobs, so blocked jobs cannot starve short requests (they
// wait a few ticks at most), while a queue behind jobs that all stall starts
// a few threads a tick rather than one for every job in it. A job goes
// straight to the most recently idle worker (its cache is warm); threads that
// stay idle past `idleTimeout` end, down to `minThreads`. `maxBusyThreads`
// bounds the threads whose jobs block without having said so (on an
// in-process lock, a wait for a pooled connection): past it the queue waits
// for one of them to end. A job that waits with a bound of its own (its
// client, an upstream, a statement on a pooled database connection) says so
// and stays outside it, so that one busy dependency cannot take the places
// of the requests that do not need it. Worker stacks are small; deep
// recursion does not belong in a handler.
class WorkerPool {
public:
    struct Options {
        std::size_t minThreads = 4;
        std::size_t maxThreads = 16384;
        // Threads at most whose jobs have not said they wait (jobWaits); 0: no
        // bound but maxThreads. A job that waits on its client or an upstream
        // for long does not count, so held long polls do not queue the rest.
        std::size_t maxBusyThreads = 0;
        std::size_t stackBytes = 512 * 1024;
        std::chrono::milliseconds idleTimeout{30000};
        const char* threadName = "dv-worker";  // as profiles and /proc show the threads
        std::size_t runLimit = 0;  // 0: one per two cores, two at least (one would serialise a small machine's requests)
        // Long enough for a whole answer that its worker waits for to keep
        // its place while it is short; a place held longer is given up.
        std::chrono::microseconds stallAfter{5000};
    };
    WorkerPool();
    explicit WorkerPool(Options options);
    // Waits for queued and running jobs, then for every thread to end.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void submit(std::function<void()> job);
    // Called by a job that is about to wait for long (a long poll, a stream
    // waiting on its client, an upstream's answer): its place goes to the
    // next queued job at once, and its thread no longer counts against
    // `maxBusyThreads`. Does nothing off a pool's thread.
    static void jobWaits();
    // Between the two, the job holds something that bounds how many threads
    // can wait on it (a connection of the database pool, whose size the
    // operator sets): its thread is outside `maxBusyThreads` meanwhile, so
    // that handlers blocked in statements on a locked table are bounded by
    // the database pool and do not queue the requests that need none of it.
    // The job keeps its place among the `runLimit` (a statement is mostly
    // short; the watcher takes the place of one that stalls). Pairs nest;
    // both do nothing off a pool's thread.
    static void boundedWaitBegins();
    static void boundedWaitEnds();

    std::size_t threads() const;
    std::size_t idle() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Worker {
        std::condition_variable wake;
        std::function<void()> job;
        bool counted = false;  // holds one of the `runLimit` places
        bool waits = false;    // its job said it waits: outside `maxBusyThreads`
        int boundedWaits = 0;  // open boundedWaitBegins: outside `maxBusyThreads` too
        Clock::time_point started;
    };
    struct Start {
        WorkerPool* pool;
        std::function<void()> job;
        bool counted;
    };
    static void* threadMain(void* start);
    void run(std::function<void()> first, bool counted);
    // Under the lock, which it may release: the job goes to an idle worker or
    // a new thread, or at the cap to the back of the queue.
    void place(std::unique_lock<std::mutex>& lock, std::function<void()> job, bool counted);
    void startThread(std::function<void()> job, bool counted);
    void queue(std::unique_lock<std::mutex>& lock, std::function<void()> job);
    // Under the lock, which it may release: the oldest queued job starts.
    void startNext(std::unique_lock<std::mutex>& lock, bool counted);
    void watchQueue();
    // Under the lock: no thread may start for a queued job.
    bool atCap() const;

    static thread_local WorkerPool* currentPool_;
    static thread_local Worker* currentWorker_;

    Options options_;
    mutable std::mutex mu_;
    std::condition_variable exited_;
    std::condition_variable queued_;  // wakes the watcher
    std::vector<Worker*> idle_;       // most recently idle last
    std::vector<Worker*> workers_;    // every live thread's, for the watcher
    std::deque<std::function<void()>> backlog_;
    std::size_t threads_ = 0;
    std::size_t running_ = 0;  // jobs holding a place
    std::size_t waiting_ = 0;  // threads outside `maxBusyThreads` (waits, boundedWaits)
    std::uint64_t ended_ = 0;  // jobs ended, so the watcher sees progress
    bool stopping_ = false;
    std::thread watcher_;  // started with the first queued job
};

}  // namespace dv::http
