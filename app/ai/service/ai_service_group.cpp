/*
 * Wires the gateway's services together once per process and links them to start-up, shutdown and
 * sign-in. The vault is made first, then the repository that uses it, then the relay service that
 * the administration services receive, so an object exists before it is passed on. Later calls
 * reach the services through aiServiceGroup(), and shutdownAI() closes the log sink placed here.
 */
#include "app/ai/service/ai_service_group.h"

#include "app/ai/service/keys/access_token_index.h"
#include "app/sys/service/web_service.h"

namespace dv::ai {

std::shared_ptr<AiServiceGroup> NewAIServiceGroup(std::shared_ptr<CredentialVault> vault) {
    auto group = std::make_shared<AiServiceGroup>();
    group->vault = vault ? std::move(vault) : newAESCredentialVault();
    AIStore store;  // the global database handle, reached at each call
    auto repository = std::make_shared<OrmGatewayRepository>(globalDatabase, group->vault);
    group->gatewayService = std::make_shared<GatewayService>();
    group->gatewayService->vault = group->vault;
    group->gatewayService->repository = repository;
    // The sink writes through the same repository the relay holds, and starts its thread only at
    // the first Enqueue, so building the group starts no writer.
    group->gatewayService->logSink = std::make_shared<AsyncCallLogSink>(repository);
    group->providerService = std::make_shared<ProviderService>(group->gatewayService, store);
    group->channelService = std::make_shared<ChannelService>(group->gatewayService, store);
    group->channelAccountService =
        std::make_shared<ChannelAccountService>(group->gatewayService, group->vault, store);
    group->accessTokenService = std::make_shared<AccessTokenService>(group->vault);
    group->accessTokenTagService = std::make_shared<AccessTokenTagService>();
    group->proxyService = std::make_shared<ProxyService>(group->gatewayService, group->vault, store);
    group->callLogService = std::make_shared<CallLogService>();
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

GatewaySummary gatewaySummary(GatewayRepository& repository, const GatewaySummaryParams& params) {
    auto [start, end] = normalizeGatewaySummaryRange(params, toolkit::getNowUnixMilli());
    return repository.Summary(start, end);
}

namespace {
std::shared_ptr<void> keyIndexPoll;  // start and shutdown steps run on one thread
}  // namespace

void startAI() { keyIndexPoll = accessTokenIndex().pollInBackground(globalDatabase, aiServiceGroup().vault); }

std::string shutdownAI(std::chrono::steady_clock::time_point deadline) {
    // The poll's handle goes first, so a Close that throws cannot leave it held.
    keyIndexPoll.reset();
    auto sink = aiServiceGroup().gatewayService->logSink;
    if (!sink) return {};
    try {
        sink->Close(deadline);
    } catch (const std::exception& e) {
        // A missed deadline comes back as the text "context deadline exceeded", so the caller gets
        // a result and not an exception.
        return e.what();
    }
    return {};
}

void installApiKeySignIn() {
    sys::setApiKeyAuthenticator([](const std::string& key, const std::string& ip) {
        // Runs at each sign-in, so the group is looked up then; what Authenticate throws passes
        // through to the caller.
        auto token = aiServiceGroup().accessTokenService->Authenticate(key, ip);
        return sys::ApiKeyIdentity{token.ID, token.Name};
    });
}

}  // namespace dv::ai
