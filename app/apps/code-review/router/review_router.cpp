#include "app/apps/code-review/router/review_router.h"

namespace dv::review {

void InitAdminRouter(http::Group& group, ReviewApiGroup& api) {
    ProjectApi* projects = &api.projectApi;
    TaskApi* tasks = &api.taskApi;
    PushChannelApi* channels = &api.pushChannelApi;
    auto project = group.group("project");
    project.post("save", [projects](http::Context& c) { projects->Save(c); });
    project.get("get", [projects](http::Context& c) { projects->Get(c); });
    project.post("page", [projects](http::Context& c) { projects->Page(c); });
    project.post("delete", [projects](http::Context& c) { projects->Delete(c); });
    project.get("push-channels", [channels](http::Context& c) { channels->ListForEdit(c); });
    auto task = group.group("task");
    task.post("page", [tasks](http::Context& c) { tasks->Page(c); });
    task.get("get", [tasks](http::Context& c) { tasks->Get(c); });
    task.post("retry", [tasks](http::Context& c) { tasks->Retry(c); });
    project.post("push-channels", [channels](http::Context& c) { channels->Save(c); });
    project.post("push-channels/test", [channels](http::Context& c) { channels->Test(c); });
}

void InitWebhookRouter(http::Group& base, ReviewApiGroup& api) {
    WebhookApi* webhook = &api.webhookApi;
    auto handle = [webhook](http::Context& c) { webhook->Handle(c); };
    base.post("/apps/code-review/webhook/:projectKey", handle,
              http::RouteOptions::limit(kWebhookMaxBodyBytes, handle));
}

}  // namespace dv::review
