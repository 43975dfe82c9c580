#pragma once
// Route registrations of the gateway keys, tags, call logs and summary on
// the "/ai/" group.
#include "core/http/router.h"

namespace dv::ai {

// "gateway/summary" (the chat test routes of the same group belong to the relay).
void InitGatewaySummaryRouter(http::Group& ai);
void InitAccessTokenRouter(http::Group& ai);
void InitAccessTokenTagRouter(http::Group& ai);
void InitCallLogRouter(http::Group& ai);

}  // namespace dv::ai
