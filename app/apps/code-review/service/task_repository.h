#pragma once
// The review tasks over the ORM on the global database handle. Lookups read
// live rows only; which worker runs a task is settled by a conditional
// update (Claim); a task queued under a project holds the project's row, as
// the project's deletion does (ProjectRepository).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/apps/code-review/model/request/review_requests.h"
#include "app/apps/code-review/model/review_models.h"
#include "core/db/page.h"
#include "toolkit/race_seam.h"

namespace dv::review {

// A task of the same change (project, event type, ref, base, head) that is
// pending or done; the last parameter is the list of statuses.
inline constexpr const char* kSameChangeCondition =
    "project_id = ? AND event_type = ? AND ref = ? AND base_sha = ? AND head_sha = ? AND status IN ?";

class TaskRepository {
public:
    // Throws db::RecordNotFound when no live task has the ID.
    Task Get(int64_t id);
    // Project, event type and status when set; keyword over repository,
    // title, author and head commit; newest first.
    db::PageResult<Task> Page(const TaskPageParams& filter);
    std::optional<Task> FindByEventKey(int64_t projectId, const std::string& eventKey);
    // What CreateUnlessSameChange did.
    struct Intake {
        bool projectEnabled = true;  // false: deleted or disabled meanwhile, nothing inserted
        std::optional<Task> same;    // the task of the same change, answered instead of a new one
    };
    // In one transaction over the task's locked project, while it is live
    // and enabled: inserts the task unless a queued, running or succeeded
    // task of the same change (project, event type, ref, base, head) exists.
    // Throws on the unique event key as on any other failure.
    Intake CreateUnlessSameChange(Task& task);

    // Queued and running tasks, as left by a previous process.
    std::vector<int64_t> Unfinished();
    void MarkQueued(int64_t id);
    // A failed or ignored task queued again with its error and end cleared,
    // over its project's locked row (a deleted project has none to lock);
    // false when the task is in another state.
    bool Requeue(int64_t id);
    // Queued to running with one more attempt; false when another worker
    // claimed it first or it is no longer queued.
    bool Claim(int64_t id, int64_t now);
    // "failed" or "ignored" with the text, ended at `now`.
    void Finish(int64_t id, std::string_view status, const std::string& text, int64_t now);
    // "ignored" for an empty diff: the summary, the diff's figures and the end.
    void StoreEmptyDiff(const Task& task);
    // The finished task's outcome: status, figures, report and end; error cleared.
    void StoreOutcome(const Task& task);

    // Test seam: steps "create" (CreateUnlessSameChange) and "requeue"
    // before their transaction.
    RaceSeam seam;
};

}  // namespace dv::review
