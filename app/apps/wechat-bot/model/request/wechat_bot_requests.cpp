/*
 * Declares how the JSON keys of the bot requests map to record members, and which rules apply to
 * them. Each fields() builds its table once, in a function-local static, and returns a reference
 * that stays valid for later calls. A rule set here acts while the body is parsed, before the
 * service is called.
 */
#include "app/apps/wechat-bot/model/request/wechat_bot_requests.h"

namespace dv::wechat {

using api::As;
using api::Fields;

namespace {
// A bot's record ID, refused as 0 before anything is read.
constexpr api::FieldOpt kBotId{.as = As::Id, .required = true, .message = "Bot ID 不能为空"};
}  // namespace

const Fields<BotPageParams>& BotPageParams::fields() {
    using R = BotPageParams;
    // Paging is embedded without a key of its own, next to the two filters.
    static const auto f = Fields<R>().embed(&R::PageInfo).field(&R::Keyword, "keyword").field(&R::Status, "status");
    return f;
}

const Fields<BotListParams>& BotListParams::fields() {
    using R = BotListParams;
    static const auto f =
        Fields<R>().field(&R::Name, "name").field(&R::Status, "status").field(&R::Enabled, "enabled");
    return f;
}

const Fields<BindStartRequest>& BindStartRequest::fields() {
    using R = BindStartRequest;
    // The ID is not required here, because 0 is a valid value that asks for a new bot.
    static const auto f = Fields<R>().field(&R::Name, "name").field(&R::BotID, "botId", {.as = As::Id});
    return f;
}

const Fields<BotIDRequest>& BotIDRequest::fields() {
    // Both reconnect and delete read this record, so a changed rule affects the two of them.
    static const auto f = Fields<BotIDRequest>().field(&BotIDRequest::ID, "id", kBotId);
    return f;
}

const Fields<RenameRequest>& RenameRequest::fields() {
    using R = RenameRequest;
    static const auto f = Fields<R>().field(&R::ID, "id", kBotId).field(&R::Name, "name");
    return f;
}

const Fields<SetEnabledRequest>& SetEnabledRequest::fields() {
    using R = SetEnabledRequest;
    static const auto f = Fields<R>().field(&R::ID, "id", kBotId).field(&R::Enabled, "enabled");
    return f;
}

const Fields<MessagePageParams>& MessagePageParams::fields() {
    using R = MessagePageParams;
    // Unlike the records that use kBotId, this one only sets the ID's form and has no required
    // rule; the same holds for sending and for the webhook credentials.
    static const auto f = Fields<R>()
                              .embed(&R::PageInfo)
                              .field(&R::BotID, "botId", {.as = As::Id})
                              .field(&R::UserID, "userId");
    return f;
}

const Fields<SendMessageRequest>& SendMessageRequest::fields() {
    using R = SendMessageRequest;
    static const auto f = Fields<R>()
                              .field(&R::BotID, "botId", {.as = As::Id})
                              .field(&R::UserID, "userId")
                              .field(&R::Content, "content");
    return f;
}

const Fields<WebhookCredentialsRequest>& WebhookCredentialsRequest::fields() {
    using R = WebhookCredentialsRequest;
    static const auto f =
        Fields<R>().field(&R::ID, "id", {.as = As::Id}).field(&R::RotateSecret, "rotateSecret");
    return f;
}

const Fields<WebhookPushRequest>& WebhookPushRequest::fields() {
    using R = WebhookPushRequest;
    // No bot ID is declared, since the webhook handler passes the key from the path to the service
    // separately.
    static const auto f = Fields<R>().field(&R::UserID, "userId").field(&R::Content, "content");
    return f;
}

}  // namespace dv::wechat
