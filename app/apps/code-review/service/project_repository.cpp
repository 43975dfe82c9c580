#include "app/apps/code-review/service/project_repository.h"

#include "core/db/db.h"
#include "core/error.h"
#include "toolkit/strings.h"

namespace dv::review {

Project ProjectRepository::Get(int64_t id) { return db::GetDB().query<Project>().whereEq("id", id).first(); }

std::optional<Project> ProjectRepository::FindEnabledByWebhookKey(std::string_view key) {
    return db::GetDB().query<Project>().where("webhook_key = ? AND status = ?", std::string(key), 1).find();
}

void ProjectRepository::Create(Project& project) { db::GetDB().create(project); }

void ProjectRepository::Update(int64_t id, const std::function<Project(const Project& stored)>& edit) {
    db::GetDB().transaction([&](db::Tx& tx) {
        // Held until the write: an edit that read the stored secrets before
        // another's rotation would write the old ones back.
        Project p = edit(tx.lockById<Project>(id));
        seam.at("update");
        tx.query<Project>().whereEq("id", id).update({
            {"name", p.Name},
            {"provider", p.Provider},
            {"repository_url", p.RepositoryURL},
            {"default_branch", p.DefaultBranch},
            {"webhook_secret", p.WebhookSecret},
            {"repository_token", p.RepositoryToken},
            {"access_token_id", p.AccessTokenID},
            {"model", p.Model},
            {"review_prompt", p.ReviewPrompt},
            {"branch_pattern", p.BranchPattern},
            {"ignore_patterns", p.IgnorePatterns},
            {"push_enabled", p.PushEnabled},
            {"pull_request_enabled", p.PullRequestEnabled},
            {"status", static_cast<int64_t>(p.Status)},
            {"remark", p.Remark},
        });
    });
}

db::PageResult<Project> ProjectRepository::Page(const ProjectPageParams& filter) {
    auto q = db::GetDB().query<Project>();
    std::string keyword = std::string(toolkit::trimSpace(filter.Keyword));
    if (!keyword.empty()) {
        std::string like = "%" + keyword + "%";
        q.where("(name LIKE ? OR repository_url LIKE ?)", like, like);
    }
    if (!filter.Provider.empty()) q.where("provider = ?", toolkit::asciiLower(filter.Provider));
    if (filter.Status != 0) q.where("status = ?", static_cast<int64_t>(filter.Status));
    q.orderBy("created_at DESC");
    return q.page(filter.PageInfo);
}

void ProjectRepository::Delete(const std::vector<int64_t>& ids) {
    db::GetDB().transaction([&](db::Tx& tx) {
        // The rows first and in one order, as every path that rests on a
        // project takes them: a task queued under one (a webhook, a retry)
        // either committed before the check below sees it or waits for the
        // delete and finds the project gone.
        tx.lockByIds<Project>(ids);
        if (tx.query<Task>().where("project_id IN ? AND status IN ?", ids, kUnfinishedTaskStatuses).exists())
            throw Error("项目存在执行中任务，暂不能删除");
        seam.at("delete");
        tx.query<Project>().where("id IN ?", ids).remove();
        tx.query<PushChannel>().where("project_id IN ?", ids).remove();
    });
}

}  // namespace dv::review
