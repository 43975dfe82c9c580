#include "app/apps/code-review/service/task_repository.h"

#include "core/db/db.h"
#include "toolkit/strings.h"

namespace dv::review {

namespace {
// A redelivery of a change with such a task is a duplicate; after a failed
// or ignored one it gets a task of its own.
const std::vector<std::string> kDuplicateTaskStatuses = {std::string(kTaskQueued), std::string(kTaskRunning),
                                                         std::string(kTaskSucceeded)};
}  // namespace

Task TaskRepository::Get(int64_t id) { return db::GetDB().query<Task>().whereEq("id", id).first(); }

db::PageResult<Task> TaskRepository::Page(const TaskPageParams& filter) {
    auto q = db::GetDB().query<Task>();
    if (filter.ProjectID > 0) q.where("project_id = ?", filter.ProjectID);
    if (!filter.EventType.empty()) q.where("event_type = ?", filter.EventType);
    if (!filter.Status.empty()) q.where("status = ?", filter.Status);
    std::string keyword = std::string(toolkit::trimSpace(filter.Keyword));
    if (!keyword.empty()) {
        std::string like = "%" + keyword + "%";
        q.where("(repository_name LIKE ? OR title LIKE ? OR author LIKE ? OR head_sha LIKE ?)", like, like, like, like);
    }
    q.orderBy("created_at DESC");
    return q.page(filter.PageInfo);
}

std::optional<Task> TaskRepository::FindSameChange(const Task& t) {
    return db::GetDB()
        .query<Task>()
        .where(kSameChangeCondition, t.ProjectID, t.EventType, t.Ref, t.BaseSHA, t.HeadSHA, kDuplicateTaskStatuses)
        .orderBy("created_at ASC")
        .find();
}

std::optional<Task> TaskRepository::FindByEventKey(int64_t projectId, const std::string& eventKey) {
    return db::GetDB().query<Task>().where("project_id = ? AND event_key = ?", projectId, eventKey).find();
}

void TaskRepository::Create(Task& task) { db::GetDB().create(task); }

std::vector<int64_t> TaskRepository::Unfinished() {
    return db::GetDB().query<Task>().where("status IN ?", kUnfinishedTaskStatuses).pluck<int64_t>("id");
}

void TaskRepository::MarkQueued(int64_t id) {
    db::GetDB().query<Task>().whereEq("id", id).update({{"status", kTaskQueued}});
}

bool TaskRepository::Requeue(int64_t id) {
    return db::GetDB()
               .query<Task>()
               .where("id = ? AND status IN ?", id, std::vector<std::string>{std::string(kTaskFailed), std::string(kTaskIgnored)})
               .update({{"status", kTaskQueued}, {"error_message", ""}, {"finished_at", int64_t{0}}}) != 0;
}

bool TaskRepository::Claim(int64_t id, int64_t now) {
    return db::GetDB()
               .query<Task>()
               .where("id = ? AND status = ?", id, kTaskQueued)
               .update({{"status", kTaskRunning}, {"started_at", now}, {"attempt", db::expr("attempt + 1")}}) != 0;
}

void TaskRepository::Finish(int64_t id, std::string_view status, const std::string& text, int64_t now) {
    db::GetDB().query<Task>().whereEq("id", id).update({
        {"status", status},
        {"error_message", text},
        {"finished_at", now},
    });
}

void TaskRepository::StoreEmptyDiff(const Task& t) {
    db::GetDB().query<Task>().whereEq("id", t.ID).update({
        {"status", t.Status},
        {"summary", t.Summary},
        {"changed_files", t.ChangedFiles},
        {"additions", t.Additions},
        {"deletions", t.Deletions},
        {"finished_at", t.FinishedAt},
    });
}

void TaskRepository::StoreOutcome(const Task& t) {
    db::GetDB().query<Task>().whereEq("id", t.ID).update({
        {"status", t.Status},
        {"changed_files", t.ChangedFiles},
        {"additions", t.Additions},
        {"deletions", t.Deletions},
        {"diff_truncated", t.DiffTruncated},
        {"risk_level", t.RiskLevel},
        {"summary", t.Summary},
        {"report", t.Report},
        {"findings", t.Findings},
        {"finished_at", t.FinishedAt},
        {"error_message", ""},
    });
}

}  // namespace dv::review
