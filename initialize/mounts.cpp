// The route registrations and assembly hooks of every subsystem. Add yours
// under its stage; the assembly runs them in the order of initialize/routes.h.
#include "initialize/routes.h"

namespace dv::initialize {

const std::vector<Mount>& mounts() {
    static const std::vector<Mount> list = {
        // Stage::Wiring: takeover hooks (SetInboundHandler, SetOutboundHandler,
        // SetTakeoverSender), StartWechatBots, StartLivenessTracking.
        // Stage::Root: InitHealthRouter ("/healthz").
        // Stage::Public: InitWebRouter, InitProtocolRouter, the two webhooks.
        // Stage::RemoteAgent: InitAgentRouter.
        // Stage::Sys: JWTAuth, RbacHandler, then InitUserRouter, InitRoleRouter,
        // InitResourceRouter, InitResourceApiRouter.
        // Stage::Ai: JWTAuth, RequireAIResourceAccess, then InitGatewayAdminRouter,
        // InitProviderRouter, InitChannelRouter, InitChannelAccountRouter,
        // InitAccessTokenRouter, InitAccessTokenTagRouter, InitProxyRouter, InitCallLogRouter.
        // Stage::AiGateway: InitGatewayProxyRouter.
        // Stage::CodeReview, Stage::RemoteAgentAdmin, Stage::WechatBot: JWTAuth,
        // RbacHandler, then each application's InitAdminRouter.
        // Stage::AfterRoutes: StartReview.
    };
    return list;
}

}  // namespace dv::initialize
