/*
 * Invalidates cached route targets by atomically advancing a generation number.
 */
#include "app/ai/service/gateway_service.h"

namespace dv::ai {

void GatewayService::invalidateRouteTargets() { routeGeneration_.fetch_add(1); }

}  // namespace dv::ai
