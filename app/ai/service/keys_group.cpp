/*
 * Wires the key, tag and call-log services into one lazily built group and exposes it to the
 * dashboard, shutdown and sign-in. The vault comes first, because the repository and the token
 * service share it, and the log sink writes through that repository.
 */
#include "app/ai/service/keys_group.h"

#include "app/ai/service/ai_service_group.h"
#include "app/ai/service/vault.h"
#include "app/sys/service/web_service.h"
#include "core/db/db.h"

namespace dv::ai {

KeysServices& keysServices() {
    static KeysServices group = [] {
        KeysServices g;
        g.vault = aiServiceGroup().vault;
        g.repository = std::make_shared<OrmGatewayRepository>(globalDatabase, g.vault);
        g.callLogSink = std::make_shared<AsyncCallLogSink>(g.repository);
        g.accessTokens = std::make_shared<AccessTokenService>(g.vault);
        g.tags = std::make_shared<AccessTokenTagService>();
        g.callLogs = std::make_shared<CallLogService>();
        return g;
    }();
    return group;
}

GatewaySummary gatewaySummary(GatewayRepository& repository, const GatewaySummaryParams& params) {
    auto [start, end] = normalizeGatewaySummaryRange(params, toolkit::getNowUnixMilli());
    return repository.Summary(start, end);
}

std::string shutdownAI(std::chrono::steady_clock::time_point deadline) {
    // Asking for the group builds it if nothing has used it yet.
    auto sink = keysServices().callLogSink;
    if (!sink) return {};
    try {
        sink->Close(deadline);
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

void installApiKeySignIn() {
    sys::setApiKeyAuthenticator([](const std::string& key, const std::string& ip) {
        // The group is looked up at sign-in, so installing this hook does not build the services.
        auto token = keysServices().accessTokens->Authenticate(key, ip);
        return sys::ApiKeyIdentity{token.ID, token.Name};
    });
}

}  // namespace dv::ai
