#include "core/http/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>

#include "core/memory.h"
#include "toolkit/thread_name.h"

namespace dv::http {

WorkerPool::WorkerPool() : WorkerPool(Options{}) {}

WorkerPool::WorkerPool(Options options) : options_(options) {
    if (options_.maxThreads == 0) options_.maxThreads = 1;
    if (options_.minThreads > options_.maxThreads) options_.minThreads = options_.maxThreads;
}

WorkerPool::~WorkerPool() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    for (Worker* w : idle_) w->wake.notify_one();
    exited_.wait(lock, [&] { return threads_ == 0; });
}

void WorkerPool::submit(std::function<void()> job) {
    std::unique_lock lock(mu_);
    if (!idle_.empty()) {
        Worker* w = idle_.back();
        idle_.pop_back();
        w->job = std::move(job);
        lock.unlock();
        w->wake.notify_one();
        return;
    }
    if (threads_ < options_.maxThreads) {
        // The slot is taken under the lock, the thread started outside it: a
        // burst of thousands of streams must not start its threads one at a time.
        ++threads_;
        lock.unlock();
        auto* start = new Start{this, std::move(job)};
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
        lock.lock();
        --threads_;
        if (threads_ == 0) {
            exited_.notify_all();
            // Nothing will ever run it; better late on this thread than never.
            lock.unlock();
            job();
            return;
        }
    }
    // At the cap: the job waits for the next worker that finishes.
    backlog_.push_back(std::move(job));
}

void* WorkerPool::threadMain(void* arg) {
    auto* start = static_cast<Start*>(arg);
    WorkerPool* pool = start->pool;
    auto job = std::move(start->job);
    delete start;
    toolkit::nameThisThread(pool->options_.threadName);
    pool->run(std::move(job));
    return nullptr;
}

void WorkerPool::run(std::function<void()> job) {
    Worker self;
    std::unique_lock lock(mu_, std::defer_lock);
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
        if (!backlog_.empty()) {
            job = std::move(backlog_.front());
            backlog_.pop_front();
            lock.unlock();
            continue;
        }
        if (stopping_) break;
        idle_.push_back(&self);
        auto ready = [&] { return self.job != nullptr || stopping_; };
        // A worker left idle for a moment gives back the stack its last job
        // touched; one that is busy again at once keeps it warm.
        auto settle = std::min<std::chrono::milliseconds>(std::chrono::seconds(1), options_.idleTimeout);
        bool got = self.wake.wait_for(lock, settle, ready);
        if (!got) {
            lock.unlock();
            core::releaseUnusedStack();
            lock.lock();
            got = self.wake.wait_for(lock, options_.idleTimeout - settle, ready);
        }
        if (self.job) {
            job = std::move(self.job);
            self.job = nullptr;
            lock.unlock();
            continue;
        }
        // Timed out or stopping: leave the idle list (submit may not hand us a job now).
        std::erase(idle_, &self);
        if (stopping_ || (!got && threads_ > options_.minThreads)) break;
        lock.unlock();
    }
    --threads_;
    // Notify under the lock: the pool may be destroyed as soon as it is released.
    exited_.notify_all();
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
