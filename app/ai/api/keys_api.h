#pragma once
// HTTP handlers of the key, tag, statistics, call-log and summary routes.
// They parse the request and hand it to the services.
#include <memory>

#include "app/ai/service/keys/access_token_service.h"
#include "app/ai/service/keys/access_token_tag_service.h"
#include "app/ai/service/keys/call_log_service.h"
#include "app/ai/service/relay/gateway_service.h"
#include "core/http/context.h"

namespace dv::ai {

struct AccessTokenApi {
    std::shared_ptr<AccessTokenService> service;
    void SaveAccessToken(http::Context& c) const;
    void UpdateAccessTokenTags(http::Context& c) const;
    void ChangeAccessTokenStatus(http::Context& c) const;
    void DeleteAccessToken(http::Context& c) const;
    void GetAccessToken(http::Context& c) const;
    void GetRawAccessToken(http::Context& c) const;
    void ResetAccessToken(http::Context& c) const;
    void PageAccessToken(http::Context& c) const;
    void StatisticsAccessToken(http::Context& c) const;
};

struct AccessTokenTagApi {
    std::shared_ptr<AccessTokenTagService> service;
    void SaveAccessTokenTag(http::Context& c) const;
    void DeleteAccessTokenTag(http::Context& c) const;
    void ListAccessTokenTag(http::Context& c) const;
    void SortAccessTokenTag(http::Context& c) const;
};

struct CallLogApi {
    std::shared_ptr<CallLogService> service;
    // Checks a key holder's session before its own page.
    std::shared_ptr<AccessTokenService> accessTokens;
    void PageCallLog(http::Context& c) const;
};

struct GatewayApi {
    std::shared_ptr<GatewayService> service;
    // GET "gateway/summary".
    void GatewaySummary(http::Context& c) const;
};

}  // namespace dv::ai
