#include "app/ai/service/ai_service_group.h"

namespace dv::ai {

std::shared_ptr<AiServiceGroup> NewAIServiceGroup(std::shared_ptr<CredentialVault> vault) {
    auto group = std::make_shared<AiServiceGroup>();
    group->vault = vault ? std::move(vault) : newAESCredentialVault();
    AIStore store;  // the global database handle, reached at each call
    group->gatewayService = std::make_shared<GatewayService>();
    group->gatewayService->vault = group->vault;
    group->providerService = std::make_shared<ProviderService>(group->gatewayService, store);
    group->channelService = std::make_shared<ChannelService>(group->gatewayService, store);
    group->channelAccountService =
        std::make_shared<ChannelAccountService>(group->gatewayService, group->vault, store);
    group->proxyService = std::make_shared<ProxyService>(group->gatewayService, group->vault, store);
    return group;
}

AiServiceGroup& aiServiceGroup() {
    static const std::shared_ptr<AiServiceGroup> group = NewAIServiceGroup();
    return *group;
}

namespace {
// Built at program load, ahead of the applications that take its vault.
[[maybe_unused]] AiServiceGroup& kBuiltAtLoad = aiServiceGroup();
}  // namespace

}  // namespace dv::ai
