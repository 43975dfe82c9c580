#pragma once
#include <chrono>
#include <memory>
#include <string>

#include "app/ai/service/keys/access_token_service.h"
#include "app/ai/service/keys/access_token_tag_service.h"
#include "app/ai/service/ai_store.h"
#include "app/ai/service/keys/call_log_service.h"
#include "app/ai/service/keys/call_log_sink.h"
#include "app/ai/service/resources/channel_account_service.h"
#include "app/ai/service/resources/channel_service.h"
#include "app/ai/service/dashboard.h"
#include "app/ai/service/gateway_repository.h"
#include "app/ai/service/relay/gateway_service.h"
#include "app/ai/service/resources/provider_service.h"
#include "app/ai/service/resources/proxy_service.h"
#include "app/ai/service/vault.h"

namespace dv::ai {

// The gateway's process-wide services. Built once before start-up proper:
// nothing here touches the configuration, the database or the logger until
// it is used. The group builds one vault, one gateway repository and one
// call-log writer; the relay holds the repository and the writer, and every
// other member that needs one of them holds that same instance.
struct AiServiceGroup {
    std::shared_ptr<GatewayService> gatewayService;
    std::shared_ptr<ProviderService> providerService;
    std::shared_ptr<ChannelService> channelService;
    std::shared_ptr<ChannelAccountService> channelAccountService;
    std::shared_ptr<AccessTokenService> accessTokenService;
    std::shared_ptr<AccessTokenTagService> accessTokenTagService;
    std::shared_ptr<ProxyService> proxyService;
    std::shared_ptr<CallLogService> callLogService;
    std::shared_ptr<CredentialVault> vault;
};

// Without a vault, one keyed by `ai.encryption-key` (read on each use).
std::shared_ptr<AiServiceGroup> NewAIServiceGroup(std::shared_ptr<CredentialVault> vault = nullptr);

// The process-wide group, built on first use.
AiServiceGroup& aiServiceGroup();

// The dashboard summary of GatewayService: the range normalised against now.
GatewaySummary gatewaySummary(GatewayRepository& repository, const GatewaySummaryParams& params);

// Starts the key index's periodic read over the global database (the AI
// service's start step), so that no relay call waits for it.
void startAI();

// Stops the key index's periodic read and closes the relay's call-log
// writer within the deadline (the AI service's shutdown step); returns the
// error text or "".
std::string shutdownAI(std::chrono::steady_clock::time_point deadline);

// Lets the sign-in with a gateway API key use Authenticate.
void installApiKeySignIn();

}  // namespace dv::ai
