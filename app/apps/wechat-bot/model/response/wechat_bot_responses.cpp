/*
 * Writes the handlers' answers as JSON. The ordered overloads fix which members appear and in what
 * order, and the plain overloads pass the same value on to api::plainJson.
 */
#include "app/apps/wechat-bot/model/response/wechat_bot_responses.h"

#include "core/api/json.h"

namespace dv::wechat {

using OJson = nlohmann::ordered_json;

void to_json(OJson& j, const BindStartResult& r) { j = {{"sessionId", r.SessionID}, {"qrCode", r.QRCode}}; }

void to_json(OJson& j, const BindStatusResult& r) {
    j = {{"status", r.Status}};
    // Absent members are omitted, not sent as null or "", so a reader has to test for the key.
    if (!r.QRCode.empty()) j["qrCode"] = r.QRCode;
    if (r.Bot) j["bot"] = *r.Bot;
}

void to_json(OJson& j, const ContactResult& r) {
    // The ID goes out as a string because a JavaScript number is exact only up to 2^53:
    // 9007199254740993 would arrive as 9007199254740992.
    j = {{"id", std::to_string(r.ID)},      {"userId", r.UserID},         {"lastMessage", r.LastMessage},
         {"messageCount", r.MessageCount}, {"lastActiveAt", r.LastActiveAt}, {"canSend", r.CanSend}};
}

void to_json(OJson& j, const WebhookCredentialsResult& r) {
    j = {{"webhookUrl", r.WebhookURL}};
    if (!r.WebhookSecret.empty()) j["webhookSecret"] = r.WebhookSecret;
}

void to_json(OJson& j, const WebhookPushResult& r) { j = {{"message", r.Message}}; }

void to_json(nlohmann::json& j, const BindStartResult& r) { api::plainJson(j, r); }
void to_json(nlohmann::json& j, const BindStatusResult& r) { api::plainJson(j, r); }
void to_json(nlohmann::json& j, const ContactResult& r) { api::plainJson(j, r); }
void to_json(nlohmann::json& j, const WebhookCredentialsResult& r) { api::plainJson(j, r); }
void to_json(nlohmann::json& j, const WebhookPushResult& r) { api::plainJson(j, r); }

}  // namespace dv::wechat
