#pragma once
// The WeChat bot's rows (bots, contacts, messages) over the ORM on the
// global database handle. Lookups read live rows only; the writes of a bot's
// own connection hold only while the bot is enabled, so that a disable or
// delete in between wins.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/apps/wechat-bot/model/wechat_bot_models.h"
#include "core/db/db.h"
#include "core/db/page.h"
#include "toolkit/race_seam.h"

namespace dv::wechat {

// Column values of one update.
using ColumnSet = std::vector<std::pair<std::string, db::Arg>>;

// What an inbound message writes on its contact.
struct InboundContact {
    std::string userId;
    std::string sealedToken;
    std::string lastMessage;
};

class BotRepository {
public:
    // Throws db::RecordNotFound when no live bot has the ID.
    Bot Get(int64_t id);
    std::optional<Bot> Find(int64_t id);
    std::vector<Bot> EnabledBots();
    bool BotIdTaken(std::string_view ilinkBotId);
    void Create(Bot& bot);
    // The identity, token and connection facts of a bot bound again.
    void UpdateBinding(const Bot& bot);
    void Rename(int64_t id, const std::string& name);
    // Enabled, "CONNECTING", no error; false when there is no such bot.
    bool MarkRestarting(int64_t id);
    // Whether the bot is there and enabled.
    bool IsEnabled(int64_t id);
    // Disabled, "DISABLED", no error.
    void MarkDisabled(int64_t id);
    // The bot with its messages and contacts, for real, over the bot's
    // locked row: an inbound message in flight is stored before or skipped.
    void Delete(int64_t id);
    // Keyword over name, iLink bot ID and iLink user ID; status as given;
    // newest first.
    db::PageResult<Bot> Page(std::string_view keyword, std::string_view status, const db::PageInfo& page);
    // At most 50, by name.
    std::vector<Bot> List(std::string_view name, std::string_view status, std::optional<bool> enabled);

    bool WebhookKeyTaken(std::string_view key);
    // The bots whose key matches without regard to letter case (MySQL's
    // collation); the caller compares byte for byte.
    std::vector<Bot> FindByWebhookKey(std::string_view key);
    // The bot's key and sealed secret, only while the stored ones are still
    // those of `read` (another server may have made or rotated them since);
    // false when they are not, or the bot is gone.
    bool UpdateWebhookCredentials(const Bot& bot, const Bot& read);

    // An update that holds only while the bot is enabled; the rows changed.
    int64_t UpdateIfEnabled(int64_t id, const ColumnSet& set);

    // The 200 most recently active.
    std::vector<Contact> RecentContacts(int64_t botId);
    std::optional<Contact> FindContact(int64_t botId, const std::string& userId);
    // The latest contact active after `since`.
    std::optional<Contact> LatestActiveContact(int64_t botId, int64_t since);

    db::PageResult<Message> Messages(int64_t botId, const std::string& userId, const db::PageInfo& page);
    // A sent message and one more on the bot's counters, in one transaction
    // over the bot's locked row; false (nothing stored) when the bot is gone,
    // as if the delete had come after the send.
    bool StoreOutbound(Message& message);
    // Stores a received message (ignored when already stored) with its
    // contact and the bot's counters in one transaction over the bot's locked
    // row; nothing when the bot is gone. `live` marks an enabled bot online.
    // True when the message was new.
    bool StoreInbound(const Message& message, const std::optional<InboundContact>& contact, bool live);

    // Test seam: steps "create", "webhook-credentials" and "store-outbound"
    // (Create, UpdateWebhookCredentials, StoreOutbound) before they write.
    RaceSeam seam;
};

}  // namespace dv::wechat
