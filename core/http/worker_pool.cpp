#include "core/http/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>

#include "toolkit/thread_name.h"

namespace dv::http {

thread_local WorkerPool* WorkerPool::currentPool_ = nullptr;
thread_local WorkerPool::Worker* WorkerPool::currentWorker_ = nullptr;

WorkerPool::WorkerPool() : WorkerPool(Options{}) {}

WorkerPool::WorkerPool(Options options) : options_(options) {
    if (options_.maxThreads == 0) options_.maxThreads = 1;
    if (options_.minThreads > options_.maxThreads) options_.minThreads = options_.maxThreads;
    if (options_.runLimit == 0) options_.runLimit = std::max(2u, std::thread::hardware_concurrency() / 2);
}

WorkerPool::~WorkerPool() {
    std::unique_lock lock(mu_);
    // Stopping, every free worker serves the queue in order, whatever the
    // limit; the watcher stays until the queue is empty, for jobs that wait
    // behind blocked ones.
    stopping_ = true;
    for (Worker* w : idle_) w->wake.notify_one();
    queued_.notify_all();
    exited_.wait(lock, [&] { return threads_ == 0 && backlog_.empty(); });
    lock.unlock();
    queued_.notify_all();
    if (watcher_.joinable()) watcher_.join();
}

void WorkerPool::submit(std::function<void()> job) {
    std::unique_lock lock(mu_);
    // Behind the queue, never past it: the order of arrival is the order of service.
    if (!stopping_ && (running_ >= options_.runLimit || !backlog_.empty())) return queue(lock, std::move(job));
    ++running_;
    place(lock, std::move(job), true);
}

void WorkerPool::queue(std::unique_lock<std::mutex>& lock, std::function<void()> job) {
    backlog_.push_back(std::move(job));
    if (backlog_.size() > 1) return;  // the watcher is already ticking
    if (!watcher_.joinable()) {
        watcher_ = std::thread([this] {
            toolkit::nameThisThread("dv-pool-watch");
            watchQueue();
        });
    }
    lock.unlock();
    queued_.notify_one();
}

void WorkerPool::place(std::unique_lock<std::mutex>& lock, std::function<void()> job, bool counted) {
    if (!idle_.empty()) {
        Worker* w = idle_.back();
        idle_.pop_back();
        w->job = std::move(job);
        w->counted = counted;
        w->started = Clock::now();
        lock.unlock();
        w->wake.notify_one();
        return;
    }
    if (!atCap()) {
        // The slot is taken under the lock, the thread started outside it: a
        // burst of thousands of streams must not start its threads one at a time.
        ++threads_;
        lock.unlock();
        return startThread(std::move(job), counted);
    }
    // At the cap: the job waits for the next worker that finishes.
    if (counted) --running_;
    backlog_.push_back(std::move(job));
    queued_.notify_one();
}

void WorkerPool::startThread(std::function<void()> job, bool counted) {
    auto* start = new Start{this, std::move(job), counted};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, options_.stackBytes);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, &WorkerPool::threadMain, start);
    pthread_attr_destroy(&attr);
    if (rc == 0) return;
    std::fprintf(stderr, "worker pool: cannot start a thread (error %d)\n", rc);
    job = std::move(start->job);
    delete start;
    std::unique_lock lock(mu_);
    --threads_;
    if (counted) --running_;
    if (threads_ == 0) {
        exited_.notify_all();
        // Nothing will ever run it; better late on this thread than never.
        lock.unlock();
        job();
        return;
    }
    backlog_.push_back(std::move(job));
    queued_.notify_one();
}

void* WorkerPool::threadMain(void* arg) {
    auto* start = static_cast<Start*>(arg);
    WorkerPool* pool = start->pool;
    auto job = std::move(start->job);
    bool counted = start->counted;
    delete start;
    toolkit::nameThisThread(pool->options_.threadName);
    pool->run(std::move(job), counted);
    return nullptr;
}

void WorkerPool::run(std::function<void()> job, bool counted) {
    Worker self;
    std::unique_lock lock(mu_);
    self.counted = counted;
    self.started = Clock::now();
    workers_.push_back(&self);
    lock.unlock();
    currentPool_ = this;
    currentWorker_ = &self;
    while (true) {
        if (job) {
            try {
                job();
            } catch (...) {
                std::fprintf(stderr, "worker pool: a job threw\n");
            }
            job = nullptr;
        }
        lock.lock();
        ++ended_;
        if (self.counted) --running_;
        self.counted = false;
        if (self.waits || self.boundedWaits > 0) --waiting_;
        self.waits = false;
        self.boundedWaits = 0;
        bool leave = false;
        while (!job) {
            // At the cap or stopping, every free worker serves the queue.
            if (!backlog_.empty() &&
                (running_ < options_.runLimit || stopping_ || atCap())) {
                job = std::move(backlog_.front());
                backlog_.pop_front();
                ++running_;
                self.counted = true;
                self.started = Clock::now();
                break;
            }
            if (stopping_) {
                leave = true;
                break;
            }
            idle_.push_back(&self);
            bool got = self.wake.wait_for(lock, options_.idleTimeout, [&] { return self.job != nullptr || stopping_; });
            if (self.job) {
                job = std::move(self.job);
                self.job = nullptr;
                break;
            }
            // Timed out or stopping: leave the idle list (submit may not hand us a job now).
            std::erase(idle_, &self);
            if (!got && !stopping_ && threads_ > options_.minThreads) {
                leave = true;
                break;
            }
        }
        if (leave) break;
        lock.unlock();
    }
    std::erase(workers_, &self);
    --threads_;
    // Notify under the lock: the pool may be destroyed as soon as it is released.
    exited_.notify_all();
}

void WorkerPool::jobWaits() {
    WorkerPool* pool = currentPool_;
    if (!pool) return;
    std::unique_lock lock(pool->mu_);
    Worker* self = currentWorker_;
    if (!self->waits) {
        self->waits = true;
        if (self->boundedWaits == 0) ++pool->waiting_;
    }
    if (!self->counted) return;
    self->counted = false;
    --pool->running_;
    if (pool->backlog_.empty() || pool->running_ >= pool->options_.runLimit) return;
    if (pool->idle_.empty() && pool->atCap()) return;
    pool->startNext(lock, true);
}

void WorkerPool::boundedWaitBegins() {
    WorkerPool* pool = currentPool_;
    if (!pool) return;
    std::lock_guard lock(pool->mu_);
    Worker* self = currentWorker_;
    if (self->boundedWaits++ == 0 && !self->waits) ++pool->waiting_;
}

void WorkerPool::boundedWaitEnds() {
    WorkerPool* pool = currentPool_;
    if (!pool) return;
    std::lock_guard lock(pool->mu_);
    Worker* self = currentWorker_;
    if (self->boundedWaits == 0) return;
    if (--self->boundedWaits == 0 && !self->waits) --pool->waiting_;
}

void WorkerPool::startNext(std::unique_lock<std::mutex>& lock, bool counted) {
    auto job = std::move(backlog_.front());
    backlog_.pop_front();
    if (counted) ++running_;
    place(lock, std::move(job), counted);
}

// Ticks while jobs are queued, and sleeps without a time-out otherwise.
void WorkerPool::watchQueue() {
    std::unique_lock lock(mu_);
    auto done = [&] { return stopping_ && backlog_.empty(); };
    while (!done()) {
        if (backlog_.empty()) {
            queued_.wait(lock, [&] { return stopping_ || !backlog_.empty(); });
            continue;
        }
        std::uint64_t seen = ended_;
        // A whole tick, whatever wakes the watcher meanwhile.
        queued_.wait_until(lock, Clock::now() + options_.stallAfter, done);
        if (backlog_.empty()) continue;
        // No job ended for a whole tick: the running ones wait on something
        // (long polls, a burst of held requests), so all give up their places.
        bool stuck = ended_ == seen;
        auto now = Clock::now();
        for (Worker* w : workers_) {
            if (!w->counted || (!stuck && now - w->started < options_.stallAfter)) continue;
            w->counted = false;
            --running_;
        }
        // The places given up go to the oldest queued jobs, no more: jobs
        // that wait on a database or a lock held by a thread the machine's
        // load has parked stall every tick, and a thread for each job queued
        // behind them (a burst of thousands) would only wait with them.
        while (!backlog_.empty() && running_ < options_.runLimit &&
               (!idle_.empty() || !atCap())) {
            startNext(lock, true);
            if (!lock.owns_lock()) lock.lock();
        }
    }
}

bool WorkerPool::atCap() const {
    if (threads_ >= options_.maxThreads) return true;
    return options_.maxBusyThreads > 0 && threads_ - waiting_ >= options_.maxBusyThreads;
}

std::size_t WorkerPool::threads() const {
    std::lock_guard lock(mu_);
    return threads_;
}

std::size_t WorkerPool::idle() const {
    std::lock_guard lock(mu_);
    return idle_.size();
}

}  // namespace dv::http
