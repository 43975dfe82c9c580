/*
 * Builds the review services in dependency order and starts and stops their task pool. The
 * repositories come first, then the runner, then the services that take them, so services working
 * on the same rows share one repository object. The executor needs the runner and the runner needs
 * the executor, so the callback is set once both exist. StartReview and ShutdownReview reach the
 * pool only through the finished group.
 */
#include "app/apps/code-review/service/code_review_service_group.h"

namespace dv::review {

std::shared_ptr<ReviewServiceGroup> NewReviewServiceGroup(ai::AiServiceGroup& ai) {
    auto g = std::make_shared<ReviewServiceGroup>();
    auto projects = g->projects = std::make_shared<ProjectRepository>();
    auto tasks = g->tasks = std::make_shared<TaskRepository>();
    auto runner = std::make_shared<TaskRunner>(ai.gatewayService, tasks);
    g->pushChannelService =
        std::make_shared<PushChannelService>(ai.vault, std::make_shared<PushChannelRepository>(), projects);
    g->projectService = std::make_shared<ProjectService>(ai.vault, g->pushChannelService, projects);
    g->webhookService = std::make_shared<WebhookService>(ai.vault, runner, projects, tasks);
    g->taskService = std::make_shared<TaskService>(runner, tasks);
    g->executor = std::make_shared<ReviewExecutor>(runner, ai.vault, g->pushChannelService, projects, tasks);
    // The pool lives as long as the group and its executor; the raw pointer
    // keeps the two from owning each other.
    runner->setExecutor([exec = g->executor.get()](int64_t id) { exec->execute(id); });
    return g;
}

// The language runs this initializer once even when first calls race.
ReviewServiceGroup& reviewServiceGroup() {
    static auto group = NewReviewServiceGroup(ai::aiServiceGroup());
    return *group;
}

void StartReview() {
    auto& g = reviewServiceGroup();
    if (g.taskService) g.taskService->Start();
}

std::string ShutdownReview(std::chrono::steady_clock::time_point deadline) {
    auto& g = reviewServiceGroup();
    return g.taskService ? g.taskService->Shutdown(deadline) : std::string();
}

}  // namespace dv::review
