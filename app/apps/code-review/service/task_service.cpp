#include "app/apps/code-review/service/task_service.h"

#include "toolkit/strings.h"
#include "core/db/db.h"
#include "core/error.h"

namespace dv::review {

db::PageResult<Task> TaskService::Page(const TaskPageParams& params) {
    auto q = db::GetDB().query<Task>();
    if (params.ProjectID > 0) q.where("project_id = ?", params.ProjectID);
    if (!params.EventType.empty()) q.where("event_type = ?", params.EventType);
    if (!params.Status.empty()) q.where("status = ?", params.Status);
    std::string keyword = std::string(toolkit::trimSpace(params.Keyword));
    if (!keyword.empty()) {
        std::string like = "%" + keyword + "%";
        q.where("(repository_name LIKE ? OR title LIKE ? OR author LIKE ? OR head_sha LIKE ?)", like, like, like, like);
    }
    q.orderBy("created_at DESC");
    return q.page(params.PageInfo);
}

Task TaskService::Get(int64_t id) { return db::GetDB().query<Task>().whereEq("id", id).first(); }

bool TaskService::Retry(const RetryTaskParams& params) {
    if (params.id == 0) throw Error("任务 ID 不能为空");
    int64_t changed = db::GetDB()
                          .query<Task>()
                          .where("id = ? AND status IN ?", params.id, std::vector<std::string>{kTaskFailed, kTaskIgnored})
                          .update({{"status", kTaskQueued}, {"error_message", ""}, {"finished_at", int64_t{0}}});
    if (changed == 0) throw Error("仅失败或忽略的任务可以重试");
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
