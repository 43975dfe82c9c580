/*
 * Reads and writes the rows of bots, contacts and messages. Simple lookups and updates are single
 * statements, and where a rule depends on the current row, the condition sits in the UPDATE itself
 * so that nothing can slip in between. Delete, StoreOutbound and StoreInbound change several
 * tables, so each runs in a transaction that locks the bot's row first; that shared order makes
 * them wait for one another. The seam steps run before the write they are named after.
 */
#include "app/apps/wechat-bot/service/bot_repository.h"

namespace dv::wechat {

Bot BotRepository::Get(int64_t id) { return db::GetDB().getById<Bot>(id); }

std::optional<Bot> BotRepository::Find(int64_t id) { return db::GetDB().findById<Bot>(id); }

std::vector<Bot> BotRepository::EnabledBots() {
    return db::GetDB().query<Bot>().where("enabled = ?", true).orderBy("id").all();
}

bool BotRepository::BotIdTaken(std::string_view ilinkBotId) {
    return db::GetDB().query<Bot>().whereEq("bot_id", ilinkBotId).exists();
}

void BotRepository::Create(Bot& bot) {
    seam.at("create");
    db::GetDB().create(bot);
}

void BotRepository::UpdateBinding(const Bot& bot) {
    // Columns not named here keep their stored values, so the webhook key, its secret and the
    // message counters survive a new binding.
    db::GetDB().updateColumns(bot, {"name", "bot_id", "bot_token", "base_url", "i_link_user_id", "status", "enabled",
                                    "sync_buf", "last_error", "connected_at"});
}

void BotRepository::Rename(int64_t id, const std::string& name) {
    db::GetDB().query<Bot>().whereEq("id", id).update({{"name", name}});
}

bool BotRepository::MarkRestarting(int64_t id) {
    return db::GetDB().query<Bot>().whereEq("id", id).update(
               {{"enabled", true}, {"status", kStatusConnecting}, {"last_error", ""}}) != 0;
}

bool BotRepository::IsEnabled(int64_t id) {
    return db::GetDB().query<Bot>().where("id = ? AND enabled = ?", id, true).exists();
}

void BotRepository::MarkDisabled(int64_t id) {
    // Clearing enabled is what makes later UpdateIfEnabled calls match no row, so a connection
    // that is still winding down cannot overwrite "DISABLED".
    db::GetDB().query<Bot>().whereEq("id", id).update(
        {{"enabled", false}, {"status", kStatusDisabled}, {"last_error", ""}});
}

void BotRepository::Delete(int64_t id) {
    db::GetDB().transaction([&](db::Tx& tx) {
        // The result is not used; the read is there for its lock. StoreInbound and StoreOutbound
        // wait on it and then find no bot, so they leave no orphaned rows behind.
        tx.query<Bot>().whereEq("id", id).forUpdate().find();
        tx.query<Message>().unscoped().whereEq("bot_record_id", id).remove();
        tx.query<Contact>().unscoped().whereEq("bot_record_id", id).remove();
        tx.query<Bot>().unscoped().whereEq("id", id).remove();
    });
}

db::PageResult<Bot> BotRepository::Page(std::string_view keyword, std::string_view status,
                                        const db::PageInfo& page) {
    auto& d = db::GetDB();
    auto q = d.query<Bot>();
    if (!keyword.empty()) {
        // Escaping makes a "%" or "_" typed by the user match itself instead of acting as a
        // wildcard. The matching ESCAPE clause depends on the dialect.
        std::string like = "%" + db::escapeLike(keyword) + "%";
        std::string esc = db::likeEscapeClause(d.dialect());
        q.where("name LIKE ?" + esc + " OR bot_id LIKE ?" + esc + " OR i_link_user_id LIKE ?" + esc, like, like, like);
    }
    if (!status.empty()) q.whereEq("status", status);
    q.orderBy("created_at DESC");
    return q.page(page);
}

std::vector<Bot> BotRepository::List(std::string_view name, std::string_view status, std::optional<bool> enabled) {
    auto q = db::GetDB().query<Bot>();
    if (!name.empty()) q.whereLike("name", name);
    if (!status.empty()) q.whereEq("status", status);
    // Three cases: no value applies no filter, true gives the enabled bots and false the disabled
    // ones.
    if (enabled) q.whereEq("enabled", *enabled);
    return q.orderBy("name ASC, created_at DESC").limit(50).all();
}

bool BotRepository::WebhookKeyTaken(std::string_view key) {
    return db::GetDB().query<Bot>().whereEq("webhook_key", key).count() != 0;
}

std::vector<Bot> BotRepository::FindByWebhookKey(std::string_view key) {
    return db::GetDB().query<Bot>().whereEq("webhook_key", key).all();
}

bool BotRepository::UpdateWebhookCredentials(const Bot& bot, const Bot& read) {
    seam.at("webhook-credentials");
    // A compare-and-set on the old values. COALESCE is needed because a column that was never
    // filled is NULL, which equals nothing in SQL, while the bot read from it holds an empty
    // string.
    return db::GetDB()
               .query<Bot>()
               .where("id = ? AND COALESCE(webhook_key, '') = ? AND COALESCE(webhook_secret, '') = ?", bot.ID,
                      read.WebhookKey, read.WebhookSecret)
               .update({{"webhook_key", bot.WebhookKey}, {"webhook_secret", bot.WebhookSecret}}) != 0;
}

int64_t BotRepository::UpdateIfEnabled(int64_t id, const ColumnSet& set) {
    // Returns 0 when the bot is missing or disabled; the caller can tell from this that its write
    // did not take place.
    return db::GetDB().query<Bot>().where("id = ? AND enabled = ?", id, true).update(set);
}

std::vector<Contact> BotRepository::RecentContacts(int64_t botId) {
    return db::GetDB().query<Contact>().whereEq("bot_record_id", botId).orderBy("last_active_at DESC").limit(200).all();
}

std::optional<Contact> BotRepository::FindContact(int64_t botId, const std::string& userId) {
    return db::GetDB().query<Contact>().where("bot_record_id = ? AND user_id = ?", botId, userId).find();
}

std::optional<Contact> BotRepository::LatestActiveContact(int64_t botId, int64_t since) {
    // The strict ">" agrees with the "<" in BotService::Contacts: a contact exactly as old as the
    // window is out in both. The ID decides between contacts active in the same millisecond.
    return db::GetDB()
        .query<Contact>()
        .where("bot_record_id = ? AND last_active_at > ?", botId, since)
        .orderBy("last_active_at DESC, id DESC")
        .find();
}

db::PageResult<Message> BotRepository::Messages(int64_t botId, const std::string& userId, const db::PageInfo& page) {
    // Ordering by ID as well keeps messages of the same millisecond in a fixed order, so they do
    // not move between pages.
    return db::GetDB()
        .query<Message>()
        .where("bot_record_id = ? AND user_id = ?", botId, userId)
        .orderBy("occurred_at DESC, id DESC")
        .page(page);
}

bool BotRepository::StoreOutbound(Message& message) {
    seam.at("store-outbound");
    bool stored = false;
    db::GetDB().transaction([&](db::Tx& tx) {
        // Delete locks this row before it removes the bot's messages: a
        // message written after that would outlive its bot.
        if (!tx.query<Bot>().whereEq("id", message.BotRecordID).forUpdate().find()) return;
        // Insert and counter stand or fall together. The increment is computed by the database
        // from the stored value, not from a number read earlier.
        tx.create(message);
        tx.query<Bot>().whereEq("id", message.BotRecordID).update(
            {{"message_count", db::expr("message_count + ?", 1)}, {"last_message_at", message.OccurredAt}});
        stored = true;
    });
    return stored;
}

bool BotRepository::StoreInbound(const Message& message, const std::optional<InboundContact>& contact, bool live) {
    const int64_t botId = message.BotRecordID;
    const int64_t occurred = message.OccurredAt;
    bool fresh = false;
    db::GetDB().transaction([&](db::Tx& tx) {
        // Delete locks this row first too, so nothing is written for a bot
        // that is being removed.
        auto bot = tx.query<Bot>().whereEq("id", botId).forUpdate().find();
        if (!bot) return;
        Message row = message;
        // Zero inserted rows means the message was stored before. From here on, fresh decides
        // whether anything is counted.
        fresh = tx.insertOrIgnore(row) > 0;
        if (contact) {
            auto stored = tx.query<Contact>().where("bot_record_id = ? AND user_id = ?", botId, contact->userId).find();
            if (stored) {
                // A repeated message still refreshes the token, text and time, but not the count:
                // delivered twice, it leaves the contact's counter one higher, not two.
                ColumnSet set = {{"context_token", contact->sealedToken},
                                 {"last_message", contact->lastMessage},
                                 {"last_active_at", occurred}};
                if (fresh) set.push_back({"message_count", db::expr("message_count + ?", 1)});
                tx.query<Contact>().whereEq("id", stored->ID).update(set);
            } else {
                Contact c;
                // Assigns only the base part with the common model fields; the contact's own
                // fields follow one by one.
                static_cast<db::MODEL&>(c) = db::NewModel({});
                c.CreatedAt = message.CreatedAt;
                c.BotRecordID = botId;
                c.UserID = contact->userId;
                c.ContextToken = contact->sealedToken;
                c.LastMessage = contact->lastMessage;
                c.MessageCount = 1;
                c.LastActiveAt = occurred;
                tx.create(c);
            }
        }
        ColumnSet set;
        // Enabled was read under the row lock, so a disable cannot fall between this test and the
        // update. A disabled bot keeps its status even if a late message arrives.
        if (live && bot->Enabled) {
            set.push_back({"status", kStatusOnline});
            set.push_back({"last_error", ""});
        }
        if (fresh) {
            set.push_back({"message_count", db::expr("message_count + ?", 1)});
            set.push_back({"last_message_at", occurred});
        }
        // The set is empty for a repeated message that does not mark the bot online; there is then
        // no column to update.
        if (!set.empty()) tx.query<Bot>().whereEq("id", botId).update(set);
    });
    return fresh;
}

}  // namespace dv::wechat
