#pragma once
#include <memory>

#include "app/ai/service/ai_store.h"
#include "app/ai/service/channel_account_service.h"
#include "app/ai/service/channel_service.h"
#include "app/ai/service/gateway_service.h"
#include "app/ai/service/provider_service.h"
#include "app/ai/service/proxy_service.h"
#include "app/ai/service/vault.h"

namespace dv::ai {

// The gateway's process-wide services. Built once before start-up proper:
// nothing here touches the configuration, the database or the logger until
// it is used.
struct AiServiceGroup {
    std::shared_ptr<GatewayService> gatewayService;
    std::shared_ptr<ProviderService> providerService;
    std::shared_ptr<ChannelService> channelService;
    std::shared_ptr<ChannelAccountService> channelAccountService;
    std::shared_ptr<ProxyService> proxyService;
    std::shared_ptr<CredentialVault> vault;
};

// Without a vault, one keyed by `ai.encryption-key` (read on each use).
std::shared_ptr<AiServiceGroup> NewAIServiceGroup(std::shared_ptr<CredentialVault> vault = nullptr);

// The process-wide group, built on first use.
AiServiceGroup& aiServiceGroup();

}  // namespace dv::ai
