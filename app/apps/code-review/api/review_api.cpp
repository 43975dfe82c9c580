/*
 * Turns the code review's HTTP requests into service calls and writes their answers. An
 * administration handler parses the body or the id into a local record, keeps the parse error and
 * passes both to api::execute with a lambda, so it neither tests the error nor catches exceptions
 * itself. The webhook handler takes another path: it checks the body size, calls the service
 * directly and sets its own HTTP status. The handler structs hold just a shared pointer to their
 * service, so the state of a request stays in locals.
 */
#include "app/apps/code-review/api/review_api.h"

#include "core/api/execute.h"
#include "core/api/parsers.h"
#include "core/api/response.h"

namespace dv::review {

void ProjectApi::Save(http::Context& c) {
    ProjectSaveRequest req;
    auto err = api::bodyParser(c, req, "代码评审项目");
    // params points at c and req.project, so both must outlive its use, while the two secrets are
    // copied. It is built even when err holds a failed parse.
    ProjectSaveParams params{&c, &req.project, req.webhookSecret, req.repositoryToken, req.rotateWebhookSecret};
    api::execute(c, [s = service](const ProjectSaveParams& p) { return s->Save(p); }, params, err);
}

void ProjectApi::Get(http::Context& c) {
    int64_t id = 0;
    auto err = api::idParser(c, id);
    api::execute(c, [s = service](int64_t v) { return s->Get(v); }, id, err);
}

void ProjectApi::Page(http::Context& c) {
    ProjectPageParams params;
    auto err = api::bodyParser(c, params, "代码评审项目分页");
    api::execute(c, [s = service](const ProjectPageParams& p) { return s->Page(p); }, params, err);
}

void ProjectApi::Delete(http::Context& c) {
    IdsReq req;
    auto err = api::bodyParser(c, req, "删除代码评审项目");
    api::execute(c, [s = service](const IdsReq& r) { return s->Delete(r.ids); }, req, err);
}

void TaskApi::Page(http::Context& c) {
    TaskPageParams params;
    auto err = api::bodyParser(c, params, "代码评审任务分页");
    api::execute(c, [s = service](const TaskPageParams& p) { return s->Page(p); }, params, err);
}

void TaskApi::Get(http::Context& c) {
    int64_t id = 0;
    auto err = api::idParser(c, id);
    api::execute(c, [s = service](int64_t v) { return s->Get(v); }, id, err);
}

void TaskApi::Retry(http::Context& c) {
    RetryTaskParams params;
    auto err = api::bodyParser(c, params, "重试代码评审任务");
    api::execute(c, [s = service](const RetryTaskParams& p) { return s->Retry(p); }, params, err);
}

void PushChannelApi::ListForEdit(http::Context& c) {
    // Set before the id is parsed, so the headers do not depend on the outcome.
    c.setHeader("Cache-Control", "no-store");
    c.setHeader("Pragma", "no-cache");
    int64_t id = 0;
    auto err = api::idParser(c, id);
    api::execute(c, [s = service](int64_t v) { return s->ListForEdit(v); }, id, err);
}

void PushChannelApi::Save(http::Context& c) {
    PushChannelsSaveRequest req;
    auto err = api::bodyParser(c, req, "代码评审推送渠道");
    api::execute(c, [s = service](const PushChannelsSaveRequest& r) { return s->Save(r); }, req, err);
}

void PushChannelApi::Test(http::Context& c) {
    PushChannelTestRequest req;
    auto err = api::bodyParser(c, req, "测试代码评审推送渠道");
    api::execute(c, [s = service](const PushChannelTestRequest& r) { return s->Test(r); }, req, err);
}

void WebhookApi::Handle(http::Context& c) {
    // Either test refuses the body before the service sees it. A body of exactly
    // kWebhookMaxBodyBytes passes the second test, one byte more does not.
    if (c.bodyTooLarge() || c.body().size() > kWebhookMaxBodyBytes) {
        c.status(413);
        return api::result(c, api::kCodeFailed, nullptr, "WebHook 请求体超过 1 MiB 限制");
    }
    // Declared outside the try so that the 202 answer is written beyond the catch, which covers
    // Handle alone.
    WebhookAccepted accepted;
    try {
        accepted = service->Handle(c.param("projectKey"), c);
    } catch (const std::exception& e) {
        return api::failed(c, e.what());
    }
    // Ignored and duplicate events get 202 as well; the fields of accepted tell them apart.
    c.status(202);
    api::result(c, api::kCodeOk, accepted, "WebHook 已接收");
}

// The braces fill the group by position, so their order must follow ReviewApiGroup: webhook before
// push channel.
ReviewApiGroup NewReviewApiGroup(const ReviewServiceGroup& s) {
    return ReviewApiGroup{{s.projectService}, {s.taskService}, {s.webhookService}, {s.pushChannelService}};
}

ReviewApiGroup& reviewApiGroup() {
    // Built once, from what the service group holds at the first call.
    static ReviewApiGroup group = NewReviewApiGroup(reviewServiceGroup());
    return group;
}

}  // namespace dv::review
