/*
 * Declares one handler struct per administered resource, holding nothing but a shared pointer to
 * its service, so copies are cheap and reach the same service. AiApiGroup gathers them with the
 * key, tag, call-log and summary handlers. NewAiApiGroup fills such a group from a set of
 * services.
 */
#pragma once
#include <memory>

#include "app/ai/api/keys_api.h"
#include "app/ai/service/ai_service_group.h"
#include "core/http/context.h"

namespace dv::ai {

// Handlers of the gateway administration routes: parse, call one service
// operation, answer in the envelope.
struct ProviderApi {
    // Dereferenced by the handlers without a null check, so it must be set before the first
    // request.
    std::shared_ptr<ProviderService> service;
    void SaveProvider(http::Context& c) const;
    void ChangeProviderStatus(http::Context& c) const;
    void DeleteProvider(http::Context& c) const;
    void GetProvider(http::Context& c) const;
    void ListProvider(http::Context& c) const;
    void PageProvider(http::Context& c) const;
};

// Channels are read by id or by page; the unpaged list exists for providers only.
struct ChannelApi {
    std::shared_ptr<ChannelService> service;
    void SaveChannel(http::Context& c) const;
    void ChangeChannelStatus(http::Context& c) const;
    void DeleteChannel(http::Context& c) const;
    void GetChannel(http::Context& c) const;
    void PageChannel(http::Context& c) const;
};

struct ChannelAccountApi {
    std::shared_ptr<ChannelAccountService> service;
    void SaveChannelAccount(http::Context& c) const;
    void ChangeChannelAccountStatus(http::Context& c) const;
    void DeleteChannelAccount(http::Context& c) const;
    void GetChannelAccount(http::Context& c) const;
    void PageChannelAccount(http::Context& c) const;
};

struct ProxyApi {
    std::shared_ptr<ProxyService> service;
    void SaveProxy(http::Context& c) const;
    void ChangeProxyStatus(http::Context& c) const;
    void DeleteProxy(http::Context& c) const;
    void GetProxy(http::Context& c) const;
    void PageProxy(http::Context& c) const;
};

// Filled by position in NewAiApiGroup, so a member added or moved here needs the same change
// there.
struct AiApiGroup {
    GatewayApi gatewayApi;
    ProviderApi providerApi;
    ChannelApi channelApi;
    ChannelAccountApi channelAccountApi;
    AccessTokenApi accessTokenApi;
    AccessTokenTagApi accessTokenTagApi;
    ProxyApi proxyApi;
    CallLogApi callLogApi;
};

AiApiGroup NewAiApiGroup(const AiServiceGroup& services);
// The process-wide handlers over the process-wide services.
AiApiGroup& aiApiGroup();

}  // namespace dv::ai
