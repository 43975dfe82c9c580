#pragma once
#include "app/ai/api/ai_api.h"
#include "core/http/router.h"

namespace dv::ai {

// Registration of the gateway's administration routes on the "/ai/" group
// (the chat test routes of the same group belong to the relay's router).
// The handlers must outlive the router (the process-wide group does).
struct AiRouter {
    // "gateway/summary".
    void InitGatewayAdminRouter(http::Group& ai, AiApiGroup& api) const;
    void InitProviderRouter(http::Group& ai, AiApiGroup& api) const;
    void InitChannelRouter(http::Group& ai, AiApiGroup& api) const;
    void InitChannelAccountRouter(http::Group& ai, AiApiGroup& api) const;
    void InitAccessTokenRouter(http::Group& ai, AiApiGroup& api) const;
    void InitAccessTokenTagRouter(http::Group& ai, AiApiGroup& api) const;
    void InitProxyRouter(http::Group& ai, AiApiGroup& api) const;
    void InitCallLogRouter(http::Group& ai, AiApiGroup& api) const;
};

const AiRouter& aiRouter();

}  // namespace dv::ai
