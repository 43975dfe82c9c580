#pragma once
#include "app/apps/code-review/api/review_api.h"
#include "core/http/router.h"

namespace dv::review {

// The code review's routes. The handlers must outlive the router (the
// process-wide group does).
struct CodeReviewRouter {
    // "project/" and "task/" on "/ai-applications/code-review/".
    void InitAdminRouter(http::Group& group, ReviewApiGroup& api) const;
    // The public webhook on the API base, with its own 1 MiB body limit.
    void InitWebhookRouter(http::Group& base, ReviewApiGroup& api) const;
};

const CodeReviewRouter& codeReviewRouter();

}  // namespace dv::review
