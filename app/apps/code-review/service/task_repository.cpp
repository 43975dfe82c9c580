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

std::optional<Task> TaskRepository::FindByEventKey(int64_t projectId, const std::string& eventKey) {
    return db::GetDB().query<Task>().where("project_id = ? AND event_key = ?", projectId, eventKey).find();
}

TaskRepository::Intake TaskRepository::CreateUnlessSameChange(Task& t) {
    seam.at("create");
    Intake out;
    db::GetDB().transaction([&](db::Tx& tx) {
        // The project's deletion holds this row while it looks for pending
        // tasks: a task is inserted before that look-up or not at all. Two
        // deliveries of one change wait for each other here too.
        out.projectEnabled =
            tx.query<Project>().where("id = ? AND status = ?", t.ProjectID, 1).forUpdate().find().has_value();
        if (!out.projectEnabled) return;
        out.same = tx.query<Task>()
                       .where(kSameChangeCondition, t.ProjectID, t.EventType, t.Ref, t.BaseSHA, t.HeadSHA,
                              kDuplicateTaskStatuses)
                       .orderBy("created_at ASC")
                       .find();
        if (!out.same) tx.create(t);
    });
    return out;
}

std::vector<int64_t> TaskRepository::Unfinished() {
    return db::GetDB().query<Task>().where("status IN ?", kUnfinishedTaskStatuses).pluck<int64_t>("id");
}

void TaskRepository::MarkQueued(int64_t id) {
    db::GetDB().query<Task>().whereEq("id", id).update({{"status", kTaskQueued}});
}

bool TaskRepository::Requeue(int64_t id) {
    seam.at("requeue");
    int64_t changed = 0;
    db::GetDB().transaction([&](db::Tx& tx) {
        auto task = tx.query<Task>().whereEq("id", id).find();
        if (!task) return;
        // Queued again only before the project's deletion looks for pending
        // tasks or after it is done: never while a worker could still find
        // the project live.
        tx.query<Project>().whereEq("id", task->ProjectID).forUpdate().find();
        changed = tx.query<Task>()
                      .where("id = ? AND status IN ?", id,
                             std::vector<std::string>{std::string(kTaskFailed), std::string(kTaskIgnored)})
                      .update({{"status", kTaskQueued}, {"error_message", ""}, {"finished_at", int64_t{0}}});
    });
    return changed != 0;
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
