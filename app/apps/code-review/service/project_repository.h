#pragma once
// The review projects over the ORM on the global database handle. Lookups
// read live rows only. Whatever rests on a project (its edit, its deletion,
// a task or channel saved under it) holds the project's row while it checks
// and writes; the row is always taken before any task or channel row.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "app/apps/code-review/model/request/review_requests.h"
#include "app/apps/code-review/model/review_models.h"
#include "core/db/page.h"
#include "toolkit/race_seam.h"

namespace dv::review {

class ProjectRepository {
public:
    // Throws db::RecordNotFound when no live project has the ID.
    Project Get(int64_t id);
    // The enabled project of a webhook key.
    std::optional<Project> FindEnabledByWebhookKey(std::string_view key);
    void Create(Project& project);
    // In one transaction over the locked live project (db::RecordNotFound
    // when there is none): `edit` makes the new row from the stored one,
    // whose every editable column and both sealed ones are then written.
    void Update(int64_t id, const std::function<Project(const Project& stored)>& edit);
    // Keyword over name and repository address; provider and status when set.
    db::PageResult<Project> Page(const ProjectPageParams& filter);
    // The projects with their push channels, in one transaction over their
    // locked rows; "项目存在执行中任务，暂不能删除" while a task of one of them is
    // queued or running.
    void Delete(const std::vector<int64_t>& ids);

    // Test seam: steps "update" and "delete" between their check and their
    // write, inside the transaction.
    RaceSeam seam;
};

}  // namespace dv::review
