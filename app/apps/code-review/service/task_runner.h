#pragma once
// The review worker pool: a bounded first-in-first-out queue of task IDs fed
// by the webhook, retries and the start-up recovery, and drained by a few
// threads of its own (never the HTTP server's).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/ai/service/relay/gateway_service.h"
#include "app/apps/code-review/service/task_repository.h"

namespace dv::review {

inline constexpr const char* kReviewStopTimeout = "代码评审任务停止超时";

class TaskRunner {
public:
    using Executor = std::function<void(int64_t taskId)>;

    // Without a repository, one over the global database handle.
    explicit TaskRunner(std::shared_ptr<ai::GatewayService> gateway = nullptr,
                        std::shared_ptr<TaskRepository> tasks = nullptr)
        : gateway_(std::move(gateway)), tasks_(tasks ? std::move(tasks) : std::make_shared<TaskRepository>()) {}
    ~TaskRunner();
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    // The operation run for each dequeued ID; unset, workers drop IDs. Set
    // it before Start.
    void setExecutor(Executor executor) { startExecutor_ = std::move(executor); }
    const std::shared_ptr<ai::GatewayService>& gateway() const { return gateway_; }

    // Runs once per process: makes the queue (`queue-size`), starts
    // `worker-count` workers, then puts every unfinished task back in the
    // queue. Returns once they are all queued; concurrent callers wait for
    // the first.
    void Start();
    // Start, then queues the ID, waiting while the queue is full. The wait
    // ends, dropping the ID (its row stays "queued"), when the pool stops or
    // the process shuts down.
    void Enqueue(int64_t taskId);
    // Stops the workers (once) and waits for them until the deadline or 5
    // seconds of its own; "" when they ended, else the deadline's text or
    // "代码评审任务停止超时". A pool never started answers "" at once.
    std::string Shutdown(std::chrono::steady_clock::time_point deadline);

    bool started() const;
    // The own wait of Shutdown; tests shorten it.
    void setStopWait(std::chrono::milliseconds wait) { stopWait_ = wait; }

private:
    // false when the wait ended on the stop signal or the shutdown signal.
    bool push(int64_t taskId);
    void work();
    void recover();

    std::shared_ptr<ai::GatewayService> gateway_;
    std::shared_ptr<TaskRepository> tasks_;
    Executor startExecutor_;
    std::chrono::milliseconds stopWait_{5000};

    std::once_flag startOnce_;
    std::once_flag stopOnce_;
    mutable std::mutex mu_;
    std::condition_variable_any notEmpty_;
    std::condition_variable_any notFull_;
    std::condition_variable doneCv_;
    std::deque<int64_t> queue_;
    size_t capacity_ = 0;
    bool started_ = false;
    bool stopping_ = false;
    size_t running_ = 0;  // workers not yet ended
    std::stop_source stop_;
    std::vector<std::thread> workers_;
};

}  // namespace dv::review
