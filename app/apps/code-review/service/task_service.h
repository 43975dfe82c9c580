#pragma once
// Review tasks as administrators see them: list, detail and retry.
#include <cstdint>
#include <memory>

#include "app/apps/code-review/model/request/review_requests.h"
#include "app/apps/code-review/model/review_models.h"
#include "app/apps/code-review/service/task_runner.h"
#include "core/db/page.h"

namespace dv::review {

class TaskService {
public:
    TaskService(std::shared_ptr<TaskRunner> runner, std::shared_ptr<TaskRepository> tasks)
        : runner_(std::move(runner)), tasks_(std::move(tasks)) {}

    db::PageResult<Task> Page(const TaskPageParams& params);
    Task Get(int64_t id);
    // Puts a failed or ignored task back in the queue.
    bool Retry(const RetryTaskParams& params);
    void Start();
    std::string Shutdown(std::chrono::steady_clock::time_point deadline);

    const std::shared_ptr<TaskRunner>& runner() const { return runner_; }

private:
    std::shared_ptr<TaskRunner> runner_;
    std::shared_ptr<TaskRepository> tasks_;
};

}  // namespace dv::review
