#include "app/apps/wechat-bot/service/wechat_bot_service_group.h"

namespace dv::wechat {

std::shared_ptr<WechatBotServiceGroup> NewWechatBotServiceGroup(ai::AiServiceGroup& ai) {
    auto group = std::make_shared<WechatBotServiceGroup>();
    auto repository = std::make_shared<BotRepository>();
    auto runtime = std::make_shared<Runtime>(ai.vault, nullptr, repository);
    group->botService = std::make_shared<BotService>(ai.vault, runtime, nullptr, repository);
    return group;
}

WechatBotServiceGroup& wechatBotServiceGroup() {
    // Never destroyed: the runtime's tasks are joined by the shutdown step,
    // not by a destructor at exit.
    static auto* group = new std::shared_ptr<WechatBotServiceGroup>(NewWechatBotServiceGroup(ai::aiServiceGroup()));
    return **group;
}

void StartWechatBots() { wechatBotServiceGroup().botService->runtime().StartAll(); }

std::string ShutdownWechatBots(std::chrono::steady_clock::time_point deadline) {
    return wechatBotServiceGroup().botService->runtime().Shutdown(deadline);
}

}  // namespace dv::wechat
