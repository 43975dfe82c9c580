/*
 * Runs review tasks on a fixed set of threads fed from a bounded queue. Enqueue starts the pool on
 * first use and pushes an ID; work pops it and hands it to the executor outside the lock. The
 * mutex mu_ guards the queue, the flags and the count of live workers. Shutdown signals the stop
 * and waits for a limited time without joining; the destructor joins.
 */
#include "app/apps/code-review/service/task_runner.h"

#include "app/ai/service/keys/call_log_sink.h"
#include "app/apps/code-review/model/review_models.h"
#include "app/apps/code-review/service/review_config.h"
#include "core/db/db.h"
#include "core/http/shutdown.h"

namespace dv::review {

// Joining has no time limit: a worker inside the executor finishes that task first, so whatever
// the executor uses must outlive this call.
TaskRunner::~TaskRunner() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    stop_.request_stop();
    notEmpty_.notify_all();
    notFull_.notify_all();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
}

bool TaskRunner::started() const {
    std::lock_guard lock(mu_);
    return started_;
}

void TaskRunner::Start() {
    std::call_once(startOnce_, [this] {
        size_t workers = static_cast<size_t>(reviewWorkerCount());
        {
            std::lock_guard lock(mu_);
            capacity_ = static_cast<size_t>(reviewQueueSize());
            started_ = true;
            // Counted before any thread exists, because each worker decrements it on exit, and set
            // together with started_ so Shutdown cannot see a started pool with zero workers.
            running_ = workers;
        }
        for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
        // Comes after the workers start, since push blocks on a full queue: with capacity 2 and
        // five unfinished tasks, the later pushes need workers to make room.
        recover();
    });
}

void TaskRunner::recover() {
    std::vector<int64_t> ids;
    try {
        ids = tasks_->Unfinished();
    } catch (const std::exception& e) {
        logReviewError("恢复代码评审任务失败", &e);
        return;
    }
    for (int64_t id : ids) {
        try {
            tasks_->MarkQueued(id);
        } catch (...) {
            // The worker's claim decides what runs; a failed reset changes nothing there.
        }
        if (!push(id)) return;
    }
}

bool TaskRunner::push(int64_t taskId) {
    std::unique_lock lock(mu_);
    std::stop_token shutdown = dv::shutdown::token();
    std::stop_token stop = stop_.get_token();
    // Two stop signals end the wait: the pool's own and the process's (raised
    // before the HTTP drain, so a webhook held here never holds the drain).
    std::stop_callback wakeOnStop(stop, [this] { notFull_.notify_all(); });
    notFull_.wait(lock, shutdown, [&] { return stopping_ || queue_.size() < capacity_; });
    // Tested again because the wait can also end on process shutdown with the queue still full; a
    // shutdown refuses the ID even when there is room.
    if (stopping_ || shutdown.stop_requested() || queue_.size() >= capacity_) return false;
    queue_.push_back(taskId);
    notEmpty_.notify_one();
    return true;
}

void TaskRunner::Enqueue(int64_t taskId) {
    Start();
    push(taskId);
}

void TaskRunner::work() {
    for (;;) {
        int64_t id = 0;
        {
            std::unique_lock lock(mu_);
            notEmpty_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // The stop wins over waiting IDs: whatever is still queued is abandoned in memory and
            // its row is not touched here.
            if (stopping_) break;
            id = queue_.front();
            queue_.pop_front();
            notFull_.notify_one();
        }
        if (startExecutor_) {
            // An exception leaving a thread's function would end the process, so a failed task
            // must not escape the loop.
            try {
                startExecutor_(id);
            } catch (const std::exception& e) {
                logReviewError("代码评审任务执行失败", &e);
            } catch (...) {
            }
        }
    }
    std::lock_guard lock(mu_);
    if (--running_ == 0) doneCv_.notify_all();
}

std::string TaskRunner::Shutdown(std::chrono::steady_clock::time_point deadline) {
    {
        std::lock_guard lock(mu_);
        if (!started_) return {};
    }
    std::call_once(stopOnce_, [this] {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        stop_.request_stop();
        notEmpty_.notify_all();
        notFull_.notify_all();
    });
    auto own = std::chrono::steady_clock::now() + stopWait_;
    std::unique_lock lock(mu_);
    // The earlier limit ends the wait and picks the text: with the own wait at 5 seconds, a
    // deadline 3 seconds away gives the deadline's text, one 10 seconds away the stop timeout.
    bool ended = doneCv_.wait_until(lock, std::min(deadline, own), [&] { return running_ == 0; });
    if (ended) return {};
    return deadline <= own ? ai::kDeadlineExceeded : kReviewStopTimeout;
}

}  // namespace dv::review
