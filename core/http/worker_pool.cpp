#include "core/http/worker_pool.h"

#include <pthread.h>

#include <cstdio>

namespace dv::http {

WorkerPool::WorkerPool() : WorkerPool(Options{}) {}

WorkerPool::WorkerPool(Options options) : options_(options) {
    if (options_.maxThreads == 0) options_.maxThreads = 1;
    if (options_.minThreads > options_.maxThreads) options_.minThreads = options_.maxThreads;
}

WorkerPool::~WorkerPool() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    wake_.notify_all();
    exited_.wait(lock, [&] { return threads_ == 0; });
}

void WorkerPool::submit(std::function<void()> job) {
    std::unique_lock lock(mu_);
    jobs_.push_back(std::move(job));
    if (idle_ >= jobs_.size()) {
        wake_.notify_one();
        return;
    }
    if (threads_ < options_.maxThreads && spawn()) return;
    // At the cap (or out of threads): the job waits for the next free worker.
    wake_.notify_one();
}

// Called with mu_ held.
bool WorkerPool::spawn() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, options_.stackBytes);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, &WorkerPool::threadMain, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "worker pool: cannot start a thread (error %d)\n", rc);
        return false;
    }
    ++threads_;
    return true;
}

void* WorkerPool::threadMain(void* self) {
    static_cast<WorkerPool*>(self)->run();
    return nullptr;
}

void WorkerPool::run() {
    std::unique_lock lock(mu_);
    while (true) {
        if (!jobs_.empty()) {
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            try {
                job();
            } catch (...) {
                std::fprintf(stderr, "worker pool: a job threw\n");
            }
            job = nullptr;
            lock.lock();
            continue;
        }
        if (stopping_) break;
        ++idle_;
        bool woke = wake_.wait_for(lock, options_.idleTimeout, [&] { return !jobs_.empty() || stopping_; });
        --idle_;
        if (!woke && threads_ > options_.minThreads) break;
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
    return idle_;
}

}  // namespace dv::http
