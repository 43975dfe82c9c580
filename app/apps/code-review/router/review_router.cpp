/*
 * Maps URL paths to the API group's handlers in two sets: admin paths for projects, tasks and push
 * channels under a group the caller supplies, and one webhook path on the API base. Both calls
 * take the same API group, so the two sets reach the same service objects.
 */
#include "app/apps/code-review/router/review_router.h"

namespace dv::review {

void CodeReviewRouter::InitAdminRouter(http::Group& group, ReviewApiGroup& api) const {
    auto& projects = api.projectApi;
    auto& tasks = api.taskApi;
    auto& channels = api.pushChannelApi;
    auto project = group.group("project");
    project.post("save", http::bind(projects, &ProjectApi::Save));
    project.get("get", http::bind(projects, &ProjectApi::Get));
    project.post("page", http::bind(projects, &ProjectApi::Page));
    project.post("delete", http::bind(projects, &ProjectApi::Delete));
    // Reading and saving channels share this path and differ by HTTP method.
    project.get("push-channels", http::bind(channels, &PushChannelApi::ListForEdit));
    auto task = group.group("task");
    task.post("page", http::bind(tasks, &TaskApi::Page));
    task.get("get", http::bind(tasks, &TaskApi::Get));
    task.post("retry", http::bind(tasks, &TaskApi::Retry));
    project.post("push-channels", http::bind(channels, &PushChannelApi::Save));
    project.post("push-channels/test", http::bind(channels, &PushChannelApi::Test));
}

void CodeReviewRouter::InitWebhookRouter(http::Group& base, ReviewApiGroup& api) const {
    // Bodies over 1 MiB are refused unread by the handler itself.
    auto handle = http::bind(api.webhookApi, &WebhookApi::Handle);
    // webhookURL in the project service writes this same path after "/v1", so the two must change
    // together.
    base.post("/apps/code-review/webhook/:projectKey", handle, http::RouteOptions::limit(kWebhookMaxBodyBytes, handle));
}

const CodeReviewRouter& codeReviewRouter() {
    static const CodeReviewRouter router;
    return router;
}

}  // namespace dv::review
