#pragma once
// The code review's process-wide services, built before start-up proper from
// the AI gateway's group (its vault and gateway service); nothing here reads
// the configuration, the database or the logger until used.
#include <chrono>
#include <memory>
#include <string>

#include "app/ai/service/ai_service_group.h"
#include "app/apps/code-review/service/project_service.h"
#include "app/apps/code-review/service/push_channel_service.h"
#include "app/apps/code-review/service/review_executor.h"
#include "app/apps/code-review/service/task_service.h"
#include "app/apps/code-review/service/webhook_service.h"

namespace dv::review {

struct ReviewServiceGroup {
    std::shared_ptr<PushChannelService> pushChannelService;
    std::shared_ptr<ProjectService> projectService;
    std::shared_ptr<TaskService> taskService;
    std::shared_ptr<WebhookService> webhookService;
    // The pool's per-task operation (its startExecutor).
    std::shared_ptr<ReviewExecutor> executor;
    // The rows the services share (tests reach their seams here).
    std::shared_ptr<ProjectRepository> projects;
    std::shared_ptr<TaskRepository> tasks;
};

// Wires the services around one pool and one vault.
std::shared_ptr<ReviewServiceGroup> NewReviewServiceGroup(ai::AiServiceGroup& ai);

// The process-wide group, built on first use.
ReviewServiceGroup& reviewServiceGroup();

// Starts the process-wide pool (once; re-queues unfinished tasks).
void StartReview();
// Stops it; "" when it ended or never started, else the error text.
std::string ShutdownReview(std::chrono::steady_clock::time_point deadline);

}  // namespace dv::review
