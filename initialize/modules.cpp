// The one place where the subsystems' start and shutdown steps are listed.
// Each subsystem adds its Module here, in both lists where it takes part.
#include "initialize/modules.h"

#include "app/ai/model/ai_models.h"
#include "app/ai/service/ai_service_group.h"
#include "app/apps/code-review/model/review_models.h"
#include "app/apps/code-review/service/code_review_service_group.h"
#include "app/apps/remote-agent/model/remote_agent_models.h"
#include "app/apps/remote-agent/service/remote_agent_service_group.h"
#include "app/apps/wechat-bot/model/wechat_bot_models.h"
#include "app/apps/wechat-bot/service/wechat_bot_service_group.h"
#include "app/sys/service/seed.h"
#include "app/sys/service/user_service.h"
#include "core/log.h"

namespace dv::initialize {

std::vector<Module> startSequence() {
    return {
        {"ai", [] { ai::startAI(); }, nullptr, ""},
        {"wechat-bot", [] { wechat::StartWechatBots(); }, nullptr, ""},
        {"remote-agent",
         [] {
             try {
                 remoteagent::remoteAgentServiceGroup().agentService->StartLivenessTracking();
             } catch (const std::exception& e) {
                 log::panic("start remote agent liveness tracking failed", {{"error", e.what()}});
             }
         },
         nullptr, ""},
        {"code-review", [] { review::StartReview(); }, nullptr, ""},
    };
}

std::vector<Module> shutdownSequence() {
    return {
        {"code-review", nullptr,
         [](std::chrono::steady_clock::time_point deadline) { return review::ShutdownReview(deadline); },
         "Code review service shutdown:"},
        {"wechat-bot", nullptr,
         [](std::chrono::steady_clock::time_point deadline) { return wechat::ShutdownWechatBots(deadline); },
         "WeChat Bot service shutdown:"},
        {"remote-agent", nullptr,
         [](std::chrono::steady_clock::time_point) {
             remoteagent::remoteAgentServiceGroup().agentService->StopLivenessTracking();
             return std::string();
         },
         ""},
        {"ai", nullptr, [](std::chrono::steady_clock::time_point deadline) { return ai::shutdownAI(deadline); },
         "AI service shutdown:"},
    };
}

void registerSchemas() {
    sys::registerSystemSchema();
    ai::registerAITables();
    remoteagent::registerRemoteAgentTables();
    wechat::registerWechatBotTables();
    review::registerReviewTables();
}

namespace {
// Also registered before main, so that every path that migrates a database
// (start-up, the setup wizard) sees the same tables and seed hooks.
[[maybe_unused]] const bool schemasRegistered = (registerSchemas(), true);
}  // namespace

std::function<void()> sessionCleanup() {
    return [] { sys::userService().DeleteExpiredSession(); };
}

}  // namespace dv::initialize
