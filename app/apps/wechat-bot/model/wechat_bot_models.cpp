/*
 * Describes how bots, contacts and messages map to database columns, indexes and JSON members.
 * Each table() builds its description on the first call and returns the same object afterwards,
 * and registerWechatBotTables hands the three types to the migration. The unique indexes declared
 * here carry rules that the repository and the service rely on when two writers meet.
 */
#include "app/apps/wechat-bot/model/wechat_bot_models.h"

#include "core/db/migrate.h"

namespace dv::wechat {

namespace {
// The page shows zero counters and a false switch, so this application's
// fields are written also when zero or empty.
constexpr db::Emit kAlways = db::Emit::Always;
}  // namespace

const db::Table<Bot>& Bot::table() {
    // The unique bot_id lets the database refuse a second row for one identity, which
    // saveConfirmedBot turns into its "taken" error. webhook_key is indexed but not unique, so the
    // service looks for a free key itself and FindByWebhookKey returns a list. Neither webhook
    // column is notNull, hence the COALESCE in UpdateWebhookCredentials. The token, the secret and
    // sync_buf are marked Emit::Never to stay out of the JSON.
    static const auto t =
        db::Table<Bot>("dv_wechat_bot")
            .model()
            .col(&Bot::Name, "name", {.size = 100, .notNull = true, .index = true, .emit = kAlways})
            .col(&Bot::BotID, "bot_id", {.size = 200, .notNull = true, .unique = true, .emit = kAlways})
            .col(&Bot::BotToken, "bot_token", {.notNull = true, .emit = db::Emit::Never})
            .col(&Bot::WebhookKey, "webhook_key", {.size = 80, .index = true})
            .col(&Bot::WebhookSecret, "webhook_secret", {.emit = db::Emit::Never})
            .col(&Bot::BaseURL, "base_url", {.size = 1000, .notNull = true, .json = "baseUrl", .emit = kAlways})
            .col(&Bot::ILinkUserID, "i_link_user_id", {.size = 200, .notNull = true, .json = "iLinkUserId", .emit = kAlways})
            .col(&Bot::Status, "status", {.size = 30, .notNull = true, .index = true, .emit = kAlways})
            .col(&Bot::Enabled, "enabled", {.notNull = true, .def = "true", .index = true, .emit = kAlways})
            .col(&Bot::SyncBuf, "sync_buf", {.emit = db::Emit::Never})
            .col(&Bot::LastError, "last_error", {.size = 1000, .emit = kAlways})
            .col(&Bot::MessageCount, "message_count", {.notNull = true, .def = "0", .emit = kAlways})
            .col(&Bot::LastMessageAt, "last_message_at", {.notNull = true, .def = "0", .index = true, .emit = kAlways})
            .col(&Bot::ConnectedAt, "connected_at", {.notNull = true, .def = "0", .emit = kAlways});
    return t;
}

const db::Table<Contact>& Contact::table() {
    // One row per bot and user: somebody who writes to two bots has two contacts, each with its
    // own token and counter.
    static const auto t =
        db::Table<Contact>("dv_wechat_bot_contact")
            .model()
            .col(&Contact::BotRecordID, "bot_record_id", {.type = db::Type::Id, .notNull = true, .emit = kAlways})
            .col(&Contact::UserID, "user_id", {.size = 200, .notNull = true, .emit = kAlways})
            .col(&Contact::ContextToken, "context_token", {.notNull = true, .emit = db::Emit::Never})
            .col(&Contact::LastMessage, "last_message", {.size = 500, .emit = kAlways})
            .col(&Contact::MessageCount, "message_count", {.notNull = true, .def = "0", .emit = kAlways})
            .col(&Contact::LastActiveAt, "last_active_at", {.notNull = true, .index = true, .emit = kAlways})
            .index("idx_wechat_bot_contact", {"bot_record_id", "user_id"}, true);
    return t;
}

const db::Table<Message>& Message::table() {
    // The unique index spans bot, external ID and direction. StoreInbound depends on it: a message
    // delivered twice hits the index, the insert is ignored, and the counters are left alone. The
    // same external ID may still occur once inbound and once outbound.
    static const auto t =
        db::Table<Message>("dv_wechat_bot_message")
            .model()
            .col(&Message::BotRecordID, "bot_record_id", {.type = db::Type::Id, .notNull = true, .index = true, .emit = kAlways})
            .col(&Message::ExternalMessageID, "external_message_id", {.size = 100, .notNull = true, .emit = kAlways})
            .col(&Message::Direction, "direction", {.size = 10, .notNull = true, .index = true, .emit = kAlways})
            .col(&Message::UserID, "user_id", {.size = 200, .notNull = true, .index = true, .emit = kAlways})
            .col(&Message::Content, "content", {.emit = kAlways})
            .col(&Message::ContentType, "content_type", {.size = 20, .notNull = true, .emit = kAlways})
            .col(&Message::SessionID, "session_id", {.size = 200, .emit = kAlways})
            .col(&Message::GroupID, "group_id", {.size = 200, .emit = kAlways})
            .col(&Message::OccurredAt, "occurred_at", {.notNull = true, .index = true, .emit = kAlways})
            .index("idx_wechat_bot_message", {"bot_record_id", "external_message_id", "direction"}, true);
    return t;
}

// A new table of this application needs its own line here, or the migration does not learn of it.
void registerWechatBotTables() {
    db::registerTable<Bot>();
    db::registerTable<Contact>();
    db::registerTable<Message>();
}

}  // namespace dv::wechat
