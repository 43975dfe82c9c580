#pragma once
#include "core/http/router.h"

namespace dv::ai {

struct AiApiGroup;
const AiApiGroup& aiApiGroup();

// Registration of the gateway's administration routes on the "/ai/" group.
// The handlers must outlive the router (the process-wide group does).
struct AiRouter {
    void InitProviderRouter(http::Group& ai, const AiApiGroup& handlers = aiApiGroup()) const;
    void InitChannelRouter(http::Group& ai, const AiApiGroup& handlers = aiApiGroup()) const;
    void InitChannelAccountRouter(http::Group& ai, const AiApiGroup& handlers = aiApiGroup()) const;
    void InitProxyRouter(http::Group& ai, const AiApiGroup& handlers = aiApiGroup()) const;
};

const AiRouter& aiRouter();

}  // namespace dv::ai
