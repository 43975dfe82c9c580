#pragma once
// The WeChat bot's process-wide services, built before start-up proper with
// the AI gateway's credential vault; nothing here reads the configuration,
// the database or the logger until used.
#include <chrono>
#include <memory>
#include <string>

#include "app/ai/service/ai_service_group.h"
#include "app/apps/wechat-bot/service/bot_service.h"

namespace dv::wechat {

struct WechatBotServiceGroup {
    std::shared_ptr<BotService> botService;
};

// The bot service over one runtime, both with the gateway's vault.
std::shared_ptr<WechatBotServiceGroup> NewWechatBotServiceGroup(ai::AiServiceGroup& ai);

// The process-wide group, built on first use.
WechatBotServiceGroup& wechatBotServiceGroup();

// Start-up and shutdown steps.
void StartWechatBots();
std::string ShutdownWechatBots(std::chrono::steady_clock::time_point deadline);

}  // namespace dv::wechat
