#pragma once
// The answers of the WeChat bot's handlers.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/apps/wechat-bot/model/wechat_bot_models.h"

namespace dv::wechat {

struct BindStartResult {
    std::string SessionID;
    std::string QRCode;
};

struct BindStatusResult {
    std::string Status;
    std::string QRCode;      // left out when empty
    std::optional<wechat::Bot> Bot;  // left out when absent
};

struct ContactResult {
    int64_t ID = 0;
    std::string UserID;
    std::string LastMessage;
    int64_t MessageCount = 0;
    int64_t LastActiveAt = 0;
    bool CanSend = false;
};

struct WebhookCredentialsResult {
    std::string WebhookURL;
    std::string WebhookSecret;  // left out when empty: only a new secret is shown
};

struct WebhookPushResult {
    wechat::Message Message;
};

// Members in the order written in the .cpp (an answer's data keeps it); the
// plain forms, for callers that hold a nlohmann::json, are sorted by name.
void to_json(nlohmann::ordered_json& j, const BindStartResult& r);
void to_json(nlohmann::ordered_json& j, const BindStatusResult& r);
void to_json(nlohmann::ordered_json& j, const ContactResult& r);
void to_json(nlohmann::ordered_json& j, const WebhookCredentialsResult& r);
void to_json(nlohmann::ordered_json& j, const WebhookPushResult& r);
void to_json(nlohmann::json& j, const BindStartResult& r);
void to_json(nlohmann::json& j, const BindStatusResult& r);
void to_json(nlohmann::json& j, const ContactResult& r);
void to_json(nlohmann::json& j, const WebhookCredentialsResult& r);
void to_json(nlohmann::json& j, const WebhookPushResult& r);

}  // namespace dv::wechat
