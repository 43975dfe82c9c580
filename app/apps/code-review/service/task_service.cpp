#include "app/apps/code-review/service/task_service.h"

#include "core/error.h"

namespace dv::review {

db::PageResult<Task> TaskService::Page(const TaskPageParams& params) {
    return tasks_->Page(params);
}

Task TaskService::Get(int64_t id) { return tasks_->Get(id); }

bool TaskService::Retry(const RetryTaskParams& params) {
    // The operation's first step, kept with it: its tests drive it without a body to parse.
    if (params.id == 0) throw Error("任务 ID 不能为空");
    if (!tasks_->Requeue(params.id)) throw Error("仅失败或忽略的任务可以重试");
    if (runner_) runner_->Enqueue(params.id);
    return true;
}

void TaskService::Start() {
    if (runner_) runner_->Start();
}

std::string TaskService::Shutdown(std::chrono::steady_clock::time_point deadline) {
    return runner_ ? runner_->Shutdown(deadline) : std::string();
}

}  // namespace dv::review
