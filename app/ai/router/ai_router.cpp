#include "app/ai/router/ai_router.h"

#include "app/ai/api/ai_api.h"

namespace dv::ai {

namespace {
template <class Api>
http::Handler bind(const Api& api, void (Api::*method)(http::Context&) const) {
    return [&api, method](http::Context& c) { (api.*method)(c); };
}
}  // namespace

void AiRouter::InitProviderRouter(http::Group& ai, const AiApiGroup& handlers) const {
    const auto& api = handlers.providerApi;
    auto g = ai.group("gateway/provider");
    g.post("save", bind(api, &ProviderApi::SaveProvider));
    g.post("change-status", bind(api, &ProviderApi::ChangeProviderStatus));
    g.post("delete", bind(api, &ProviderApi::DeleteProvider));
    g.get("get", bind(api, &ProviderApi::GetProvider));
    g.post("list", bind(api, &ProviderApi::ListProvider));
    g.post("page", bind(api, &ProviderApi::PageProvider));
}

void AiRouter::InitChannelRouter(http::Group& ai, const AiApiGroup& handlers) const {
    const auto& api = handlers.channelApi;
    auto g = ai.group("gateway/channel");
    g.post("save", bind(api, &ChannelApi::SaveChannel));
    g.post("change-status", bind(api, &ChannelApi::ChangeChannelStatus));
    g.post("delete", bind(api, &ChannelApi::DeleteChannel));
    g.get("get", bind(api, &ChannelApi::GetChannel));
    g.post("page", bind(api, &ChannelApi::PageChannel));
}

void AiRouter::InitChannelAccountRouter(http::Group& ai, const AiApiGroup& handlers) const {
    const auto& api = handlers.channelAccountApi;
    auto g = ai.group("gateway/channel-account");
    g.post("save", bind(api, &ChannelAccountApi::SaveChannelAccount));
    g.post("change-status", bind(api, &ChannelAccountApi::ChangeChannelAccountStatus));
    g.post("delete", bind(api, &ChannelAccountApi::DeleteChannelAccount));
    g.get("get", bind(api, &ChannelAccountApi::GetChannelAccount));
    g.post("page", bind(api, &ChannelAccountApi::PageChannelAccount));
}

void AiRouter::InitProxyRouter(http::Group& ai, const AiApiGroup& handlers) const {
    const auto& api = handlers.proxyApi;
    auto g = ai.group("gateway/proxy");
    g.post("save", bind(api, &ProxyApi::SaveProxy));
    g.post("change-status", bind(api, &ProxyApi::ChangeProxyStatus));
    g.post("delete", bind(api, &ProxyApi::DeleteProxy));
    g.get("get", bind(api, &ProxyApi::GetProxy));
    g.post("page", bind(api, &ProxyApi::PageProxy));
}

const AiRouter& aiRouter() {
    static const AiRouter router;
    return router;
}

}  // namespace dv::ai
