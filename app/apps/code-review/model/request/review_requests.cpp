/*
 * Declares how the JSON bodies of the administration routes map onto their request records. Each
 * fields() builds its table once, in a function-local static, and returns a reference to it, so
 * later calls share the same read-only table. A key reaches a record only if it is listed here,
 * and the As option marks ids and unsigned numbers that need their own reading.
 */
#include "app/apps/code-review/model/request/review_requests.h"

namespace dv::review {

using api::As;
using api::Fields;

const Fields<ProjectSaveRequest>& ProjectSaveRequest::fields() {
    using R = ProjectSaveRequest;
    // The keys webhookSecret and repositoryToken fill the request's own strings, not the sealed
    // members of the same name in project. The service thus receives new secrets apart from the
    // record.
    static const auto f = Fields<R>()
                              .embed(&R::project)
                              .field(&R::webhookSecret, "webhookSecret")
                              .field(&R::repositoryToken, "repositoryToken")
                              .field(&R::rotateWebhookSecret, "rotateWebhookSecret");
    return f;
}

// The list pages take a JSON null body as no filter.
const Fields<ProjectPageParams>& ProjectPageParams::fields() {
    using R = ProjectPageParams;
    // A key that is left out keeps the member's default, such as Status 0 or an empty Keyword; a
    // null body leaves them all so.
    static const auto f = Fields<R>()
                              .allowNull()
                              .embed(&R::PageInfo)
                              .field(&R::Keyword, "keyword")
                              .field(&R::Provider, "provider")
                              .field(&R::Status, "status", {.as = As::Unsigned});
    return f;
}

const Fields<TaskPageParams>& TaskPageParams::fields() {
    using R = TaskPageParams;
    // Status is text here, such as "queued", unlike the numeric status of the project page.
    static const auto f = Fields<R>()
                              .allowNull()
                              .embed(&R::PageInfo)
                              .field(&R::ProjectID, "projectId", {.as = As::Id})
                              .field(&R::EventType, "eventType")
                              .field(&R::Status, "status")
                              .field(&R::Keyword, "keyword");
    return f;
}

const Fields<RetryTaskParams>& RetryTaskParams::fields() {
    static const auto f = Fields<RetryTaskParams>().field(&RetryTaskParams::id, "id", {.as = As::Id});
    return f;
}

const Fields<PushChannelRequest>& PushChannelRequest::fields() {
    using R = PushChannelRequest;
    // config is a map from text to text, so it has no place for nested objects or numbers.
    static const auto f = Fields<R>()
                              .field(&R::id, "id", {.as = As::Id})
                              .field(&R::type, "type")
                              .field(&R::name, "name")
                              .field(&R::enabled, "enabled")
                              .field(&R::config, "config");
    return f;
}

const Fields<PushChannelsSaveRequest>& PushChannelsSaveRequest::fields() {
    using R = PushChannelsSaveRequest;
    // The elements of channels are PushChannelRequest records, the same type the channel test
    // takes, so a change to that record affects both routes.
    static const auto f =
        Fields<R>().field(&R::projectId, "projectId", {.as = As::Id}).field(&R::channels, "channels");
    return f;
}

const Fields<PushChannelTestRequest>& PushChannelTestRequest::fields() {
    using R = PushChannelTestRequest;
    static const auto f =
        Fields<R>().field(&R::projectId, "projectId", {.as = As::Id}).field(&R::channel, "channel");
    return f;
}

}  // namespace dv::review
