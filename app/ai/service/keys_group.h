#pragma once
// The process-wide key, tag and call-log services, the gateway repository
// and the call-log writer, built once on first use; they reach the
// configuration and the database only when used.
#include <chrono>
#include <memory>
#include <string>

#include "app/ai/service/access_token_service.h"
#include "app/ai/service/access_token_tag_service.h"
#include "app/ai/service/call_log_service.h"
#include "app/ai/service/call_log_sink.h"
#include "app/ai/service/dashboard.h"
#include "app/ai/service/gateway_repository.h"

namespace dv::ai {

struct KeysServices {
    std::shared_ptr<CredentialVault> vault;
    std::shared_ptr<GatewayRepository> repository;
    std::shared_ptr<CallLogSink> callLogSink;
    std::shared_ptr<AccessTokenService> accessTokens;
    std::shared_ptr<AccessTokenTagService> tags;
    std::shared_ptr<CallLogService> callLogs;
};

KeysServices& keysServices();

// The dashboard summary of GatewayService: the range normalised against now.
GatewaySummary gatewaySummary(GatewayRepository& repository, const GatewaySummaryParams& params);

// Closes the call-log writer within the deadline (the AI service's
// shutdown step); returns the error text or "".
std::string shutdownAI(std::chrono::steady_clock::time_point deadline);

// Lets the sign-in with a gateway API key use Authenticate.
void installApiKeySignIn();

}  // namespace dv::ai
