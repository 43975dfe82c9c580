#pragma once
// The review projects over the ORM on the global database handle. Lookups
// read live rows only.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "app/apps/code-review/model/request/review_requests.h"
#include "app/apps/code-review/model/review_models.h"
#include "core/db/page.h"

namespace dv::review {

class ProjectRepository {
public:
    // Throws db::RecordNotFound when no live project has the ID.
    Project Get(int64_t id);
    // The enabled project of a webhook key.
    std::optional<Project> FindEnabledByWebhookKey(std::string_view key);
    void Create(Project& project);
    // Every editable column and both sealed ones, as given.
    void Update(const Project& project);
    // Keyword over name and repository address; provider and status when set.
    db::PageResult<Project> Page(const ProjectPageParams& filter);
    // The projects with their push channels, in one transaction; "项目存在执行中任务，暂不能删除"
    // while a task of one of them is queued or running.
    void Delete(const std::vector<int64_t>& ids);
};

}  // namespace dv::review
