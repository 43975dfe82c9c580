#include "app/apps/wechat-bot/model/response/wechat_bot_responses.h"

namespace dv::wechat {

void to_json(nlohmann::json& j, const BindStartResult& r) {
    j = {{"sessionId", r.SessionID}, {"qrCode", r.QRCode}};
}

void to_json(nlohmann::json& j, const BindStatusResult& r) {
    j = {{"status", r.Status}};
    if (!r.QRCode.empty()) j["qrCode"] = r.QRCode;
    if (r.Bot) j["bot"] = db::toJson(*r.Bot);
}

void to_json(nlohmann::json& j, const ContactResult& r) {
    j = {{"id", std::to_string(r.ID)},      {"userId", r.UserID},         {"lastMessage", r.LastMessage},
         {"messageCount", r.MessageCount}, {"lastActiveAt", r.LastActiveAt}, {"canSend", r.CanSend}};
}

void to_json(nlohmann::json& j, const WebhookCredentialsResult& r) {
    j = {{"webhookUrl", r.WebhookURL}};
    if (!r.WebhookSecret.empty()) j["webhookSecret"] = r.WebhookSecret;
}

void to_json(nlohmann::json& j, const WebhookPushResult& r) { j = {{"message", db::toJson(r.Message)}}; }

}  // namespace dv::wechat
