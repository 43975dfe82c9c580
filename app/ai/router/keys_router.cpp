/*
 * Registers the summary, key, tag and call-log routes on the group it is given, using handler
 * objects owned by this file. The local bind turns an object and a member function into a handler
 * that calls that same object for each request. Callers therefore pass only the group, unlike
 * AiRouter's methods, which also take the handlers.
 */
#include "app/ai/router/keys_router.h"

#include "app/ai/api/keys_api.h"

namespace dv::ai {

namespace {
// Static lifetime is required: the registered handlers keep references to these objects, and a
// local one would be gone before the first request.
AccessTokenApi tokenApi;
AccessTokenTagApi tagApi;
CallLogApi logApi;

template <class Api>
http::Handler bind(Api& api, void (Api::*fn)(http::Context&)) {
    // Captures the object by reference and the member pointer by value, since fn is a parameter
    // that ends with this call.
    return [&api, fn](http::Context& c) { (api.*fn)(c); };
}
}  // namespace

// A plain function, so it is registered directly without bind.
void InitGatewaySummaryRouter(http::Group& ai) { ai.group("gateway").get("summary", GatewaySummaryHandler); }

void InitAccessTokenRouter(http::Group& ai) {
    auto g = ai.group("gateway/token");
    g.post("save", bind(tokenApi, &AccessTokenApi::SaveAccessToken));
    g.post("update-tags", bind(tokenApi, &AccessTokenApi::UpdateAccessTokenTags));
    g.post("change-status", bind(tokenApi, &AccessTokenApi::ChangeAccessTokenStatus));
    g.post("delete", bind(tokenApi, &AccessTokenApi::DeleteAccessToken));
    g.get("get", bind(tokenApi, &AccessTokenApi::GetAccessToken));
    g.get("raw", bind(tokenApi, &AccessTokenApi::GetRawAccessToken));
    g.post("reset", bind(tokenApi, &AccessTokenApi::ResetAccessToken));
    g.post("page", bind(tokenApi, &AccessTokenApi::PageAccessToken));
    g.post("statistics", bind(tokenApi, &AccessTokenApi::StatisticsAccessToken));
}

void InitAccessTokenTagRouter(http::Group& ai) {
    auto g = ai.group("gateway/token-tag");
    g.post("save", bind(tagApi, &AccessTokenTagApi::SaveAccessTokenTag));
    g.post("delete", bind(tagApi, &AccessTokenTagApi::DeleteAccessTokenTag));
    g.post("list", bind(tagApi, &AccessTokenTagApi::ListAccessTokenTag));
    g.post("sort", bind(tagApi, &AccessTokenTagApi::SortAccessTokenTag));
}

void InitCallLogRouter(http::Group& ai) {
    ai.group("gateway/log").post("page", bind(logApi, &CallLogApi::PageCallLog));
}

}  // namespace dv::ai
