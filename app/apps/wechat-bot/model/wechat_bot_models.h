#pragma once
// The WeChat bot's tables: bound bots, the users who wrote to them, and the
// messages both ways. Times are Unix milliseconds.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/db/record.h"

namespace dv::wechat {

// Status words of a bot.
inline constexpr std::string_view kStatusConnecting = "CONNECTING";
inline constexpr std::string_view kStatusOnline = "ONLINE";
inline constexpr std::string_view kStatusOffline = "OFFLINE";
inline constexpr std::string_view kStatusError = "ERROR";
inline constexpr std::string_view kStatusDisabled = "DISABLED";
inline constexpr std::string_view kStatusSessionExpired = "SESSION_EXPIRED";

// A contact can be sent to, and handed to a conversation, only this long
// after its last message.
inline constexpr int64_t kContactWindowMs = 24LL * 3600 * 1000;

inline constexpr std::string_view kDirectionInbound = "inbound";
inline constexpr std::string_view kDirectionOutbound = "outbound";

struct Bot : db::MODEL {
    std::string Name;
    std::string BotID;
    std::string BotToken;  // sealed
    std::string WebhookKey;
    std::string WebhookSecret;  // sealed
    std::string BaseURL;
    std::string ILinkUserID;
    std::string Status;
    bool Enabled = true;
    std::string SyncBuf;
    std::string LastError;
    int64_t MessageCount = 0;
    int64_t LastMessageAt = 0;
    int64_t ConnectedAt = 0;
    static const db::Table<Bot>& table();
};

struct Contact : db::MODEL {
    int64_t BotRecordID = 0;
    std::string UserID;
    std::string ContextToken;  // sealed
    std::string LastMessage;
    int64_t MessageCount = 0;
    int64_t LastActiveAt = 0;
    static const db::Table<Contact>& table();
};

struct Message : db::MODEL {
    int64_t BotRecordID = 0;
    std::string ExternalMessageID;
    std::string Direction;
    std::string UserID;
    std::string Content;
    std::string ContentType;
    std::string SessionID;
    std::string GroupID;
    int64_t OccurredAt = 0;
    static const db::Table<Message>& table();
};

// Adds the three tables to the migration, in this order.
void registerWechatBotTables();

}  // namespace dv::wechat
