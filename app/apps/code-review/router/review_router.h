#pragma once
#include "app/apps/code-review/api/review_api.h"
#include "core/http/router.h"

namespace dv::review {

// The administration routes on "/ai-applications/code-review/".
void InitAdminRouter(http::Group& group, ReviewApiGroup& api);
// The public webhook on the API base, with its own 1 MiB body limit.
void InitWebhookRouter(http::Group& base, ReviewApiGroup& api);

}  // namespace dv::review
