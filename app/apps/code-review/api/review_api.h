#pragma once
// HTTP handlers of the code review: the administration routes and the public
// webhook.
#include <memory>

#include "app/apps/code-review/service/code_review_service_group.h"
#include "core/http/context.h"

namespace dv::review {

struct ProjectApi {
    std::shared_ptr<ProjectService> service;
    void Save(http::Context& c);
    void Get(http::Context& c);
    void Page(http::Context& c);
    void Delete(http::Context& c);
};

struct TaskApi {
    std::shared_ptr<TaskService> service;
    void Page(http::Context& c);
    void Get(http::Context& c);
    void Retry(http::Context& c);
};

struct PushChannelApi {
    std::shared_ptr<PushChannelService> service;
    // The one answer that carries channel secrets in full: never cached.
    void ListForEdit(http::Context& c);
    void Save(http::Context& c);
    void Test(http::Context& c);
};

struct WebhookApi {
    std::shared_ptr<WebhookService> service;
    // 413 for a body over 1 MiB, 202 when accepted, else the failure
    // envelope at 200.
    void Handle(http::Context& c);
};

struct ReviewApiGroup {
    ProjectApi projectApi;
    TaskApi taskApi;
    WebhookApi webhookApi;
    PushChannelApi pushChannelApi;
};

ReviewApiGroup NewReviewApiGroup(const ReviewServiceGroup& services);
// The process-wide handlers over reviewServiceGroup().
ReviewApiGroup& reviewApiGroup();

}  // namespace dv::review
