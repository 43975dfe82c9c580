/*
 * Maps the administration paths of the gateway to the handler methods held in one AiApiGroup. Each
 * method opens a subgroup of the group it is given and registers its routes there, so
 * "gateway/provider" and "save" make "gateway/provider/save" below that group. AiRouter has no
 * state of its own, and the methods can be called in any combination. The summary, token,
 * token-tag and log paths are also registered by the free functions in keys_router.cpp, on that
 * file's own handler objects.
 */
#include "app/ai/router/ai_router.h"

namespace dv::ai {

void AiRouter::InitGatewayAdminRouter(http::Group& ai, AiApiGroup& handlers) const {
    ai.group("gateway").get("summary", http::bind(handlers.gatewayApi, &GatewayApi::GatewaySummary));
}

void AiRouter::InitProviderRouter(http::Group& ai, AiApiGroup& handlers) const {
    // A reference to the member of handlers, not a copy: what is bound below is the caller's
    // object, which is why its lifetime matters.
    const auto& api = handlers.providerApi;
    auto g = ai.group("gateway/provider");
    g.post("save", http::bind(api, &ProviderApi::SaveProvider));
    g.post("change-status", http::bind(api, &ProviderApi::ChangeProviderStatus));
    g.post("delete", http::bind(api, &ProviderApi::DeleteProvider));
    g.get("get", http::bind(api, &ProviderApi::GetProvider));
    // Providers have an unpaged list beside the page; channels, accounts and proxies offer only
    // the page.
    g.post("list", http::bind(api, &ProviderApi::ListProvider));
    g.post("page", http::bind(api, &ProviderApi::PageProvider));
}

void AiRouter::InitChannelRouter(http::Group& ai, AiApiGroup& handlers) const {
    const auto& api = handlers.channelApi;
    auto g = ai.group("gateway/channel");
    g.post("save", http::bind(api, &ChannelApi::SaveChannel));
    g.post("change-status", http::bind(api, &ChannelApi::ChangeChannelStatus));
    g.post("delete", http::bind(api, &ChannelApi::DeleteChannel));
    g.get("get", http::bind(api, &ChannelApi::GetChannel));
    g.post("page", http::bind(api, &ChannelApi::PageChannel));
}

void AiRouter::InitChannelAccountRouter(http::Group& ai, AiApiGroup& handlers) const {
    const auto& api = handlers.channelAccountApi;
    auto g = ai.group("gateway/channel-account");
    g.post("save", http::bind(api, &ChannelAccountApi::SaveChannelAccount));
    g.post("change-status", http::bind(api, &ChannelAccountApi::ChangeChannelAccountStatus));
    g.post("delete", http::bind(api, &ChannelAccountApi::DeleteChannelAccount));
    g.get("get", http::bind(api, &ChannelAccountApi::GetChannelAccount));
    g.post("page", http::bind(api, &ChannelAccountApi::PageChannelAccount));
}

// Reads of a single key are GET, while everything that changes a key, and the two queries with
// filters in a JSON body, are POST.
void AiRouter::InitAccessTokenRouter(http::Group& ai, AiApiGroup& handlers) const {
    const auto& api = handlers.accessTokenApi;
    auto g = ai.group("gateway/token");
    g.post("save", http::bind(api, &AccessTokenApi::SaveAccessToken));
    // Changes the tags alone; its record carries just the key's id and the tag ids, so the rest of
    // the key need not be sent.
    g.post("update-tags", http::bind(api, &AccessTokenApi::UpdateAccessTokenTags));
    g.post("change-status", http::bind(api, &AccessTokenApi::ChangeAccessTokenStatus));
    g.post("delete", http::bind(api, &AccessTokenApi::DeleteAccessToken));
    g.get("get", http::bind(api, &AccessTokenApi::GetAccessToken));
    g.get("raw", http::bind(api, &AccessTokenApi::GetRawAccessToken));
    g.post("reset", http::bind(api, &AccessTokenApi::ResetAccessToken));
    g.post("page", http::bind(api, &AccessTokenApi::PageAccessToken));
    g.post("statistics", http::bind(api, &AccessTokenApi::StatisticsAccessToken));
}

// Tags have no status switch, single read or page; the list is the one way to read them here, and
// sort takes the ids in a list.
void AiRouter::InitAccessTokenTagRouter(http::Group& ai, AiApiGroup& handlers) const {
    const auto& api = handlers.accessTokenTagApi;
    auto g = ai.group("gateway/token-tag");
    g.post("save", http::bind(api, &AccessTokenTagApi::SaveAccessTokenTag));
    g.post("delete", http::bind(api, &AccessTokenTagApi::DeleteAccessTokenTag));
    g.post("list", http::bind(api, &AccessTokenTagApi::ListAccessTokenTag));
    g.post("sort", http::bind(api, &AccessTokenTagApi::SortAccessTokenTag));
}

void AiRouter::InitProxyRouter(http::Group& ai, AiApiGroup& handlers) const {
    const auto& api = handlers.proxyApi;
    auto g = ai.group("gateway/proxy");
    g.post("save", http::bind(api, &ProxyApi::SaveProxy));
    g.post("change-status", http::bind(api, &ProxyApi::ChangeProxyStatus));
    g.post("delete", http::bind(api, &ProxyApi::DeleteProxy));
    g.get("get", http::bind(api, &ProxyApi::GetProxy));
    g.post("page", http::bind(api, &ProxyApi::PageProxy));
}

void AiRouter::InitCallLogRouter(http::Group& ai, AiApiGroup& handlers) const {
    // Call logs get a single, read-only route: nothing here saves or deletes a log. It is POST
    // because the filters and the time range come in the body.
    ai.group("gateway/log").post("page", http::bind(handlers.callLogApi, &CallLogApi::PageCallLog));
}

const AiRouter& aiRouter() {
    // Built once on the first call, which C++ makes thread-safe, and then shared; being const and
    // without fields, it can be used from several places at once.
    static const AiRouter router;
    return router;
}

}  // namespace dv::ai
