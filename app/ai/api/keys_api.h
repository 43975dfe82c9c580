#pragma once
// HTTP handlers of the key, tag, statistics, call-log and summary routes.
// They parse the request and hand it to the services.
#include "core/http/context.h"

namespace dv::ai {

struct AccessTokenApi {
    void SaveAccessToken(http::Context& c);
    void UpdateAccessTokenTags(http::Context& c);
    void ChangeAccessTokenStatus(http::Context& c);
    void DeleteAccessToken(http::Context& c);
    void GetAccessToken(http::Context& c);
    void GetRawAccessToken(http::Context& c);
    void ResetAccessToken(http::Context& c);
    void PageAccessToken(http::Context& c);
    void StatisticsAccessToken(http::Context& c);
};

struct AccessTokenTagApi {
    void SaveAccessTokenTag(http::Context& c);
    void DeleteAccessTokenTag(http::Context& c);
    void ListAccessTokenTag(http::Context& c);
    void SortAccessTokenTag(http::Context& c);
};

struct CallLogApi {
    void PageCallLog(http::Context& c);
};

// GET "gateway/summary".
void GatewaySummaryHandler(http::Context& c);

}  // namespace dv::ai
