// The route registrations and assembly hooks of every subsystem. Add yours
// under its stage; the assembly runs them in the order of initialize/routes.h.
#include "initialize/routes.h"

#include "app/ai/router/ai_router.h"
#include "app/ai/router/gateway_router.h"
#include "app/ai/service/ai_service_group.h"
#include "app/ai/service/relay/gateway_service.h"
#include "app/apps/remote-agent/router/remote_agent_router.h"
#include "app/apps/remote-agent/service/remote_agent_service_group.h"
#include "app/apps/code-review/router/review_router.h"
#include "app/apps/wechat-bot/service/wechat_bot_service_group.h"
#include "app/apps/wechat-bot/router/wechat_bot_router.h"
#include "app/sys/router/router.h"
#include "app/sys/service/web_service.h"
#include "middleware/auth.h"

namespace dv::initialize {

// Each entry is a stage, a label and a callback, and only the entries' order within one stage
// matters. applyStage in router.cpp scans the whole list once for each stage and runs the matching
// callbacks from top to bottom. The Public entries can therefore stand far apart: InitWebRouter
// near the top still runs first, then the WeChat webhook, the protocol routes and the review
// webhook. Within a protected stage the middleware entries must stay above the routers. For Sys
// that means JWTAuth, then RbacHandler, then the four route entries.
const std::vector<Mount>& mounts() {
    // Built once, on the first call, with the thread-safe initialization C++ gives local statics.
    // Building it touches no service, because the lambdas capture nothing and look up service
    // groups and routers only when they run. The entries that dereference gatewayService therefore
    // need it to be set by the time their stage is applied, not when the list is made.
    static const std::vector<Mount> list = {
        {Stage::Wiring, "InitWebService", [](http::Group&) { sys::initWebService(); }},
        {Stage::Wiring, "InstallApiKeySignIn", [](http::Group&) { ai::installApiKeySignIn(); }},
        {Stage::Public, "InitWebRouter", [](http::Group& g) { sys::sysRouter().InitWebRouter(g, sys::sysApiGroup()); }},
        {Stage::Sys, "JWTAuth", [](http::Group& g) { g.use(middleware::JWTAuth); }},
        {Stage::Sys, "RbacHandler", [](http::Group& g) { g.use(middleware::RbacHandler); }},
        {Stage::Sys, "InitUserRouter", [](http::Group& g) { sys::sysRouter().InitUserRouter(g, sys::sysApiGroup()); }},
        {Stage::Sys, "InitRoleRouter", [](http::Group& g) { sys::sysRouter().InitRoleRouter(g, sys::sysApiGroup()); }},
        {Stage::Sys, "InitResourceRouter", [](http::Group& g) { sys::sysRouter().InitResourceRouter(g, sys::sysApiGroup()); }},
        {Stage::Sys, "InitResourceApiRouter", [](http::Group& g) { sys::sysRouter().InitResourceApiRouter(g, sys::sysApiGroup()); }},
        {Stage::Ai, "JWTAuth", [](http::Group& g) { g.use(middleware::JWTAuth); }},
        {Stage::Ai, "RequireAIResourceAccess", [](http::Group& g) { g.use(middleware::RequireAIResourceAccess); }},
        {Stage::Ai, "InitGatewayAdminRouter", [](http::Group& g) { ai::aiRouter().InitGatewayAdminRouter(g, ai::aiApiGroup()); }},
        {Stage::Ai, "InitProviderRouter", [](http::Group& g) { ai::aiRouter().InitProviderRouter(g, ai::aiApiGroup()); }},
        {Stage::Ai, "InitChannelRouter", [](http::Group& g) { ai::aiRouter().InitChannelRouter(g, ai::aiApiGroup()); }},
        {Stage::Ai, "InitChannelAccountRouter", [](http::Group& g) { ai::aiRouter().InitChannelAccountRouter(g, ai::aiApiGroup()); }},
        {Stage::Ai, "InitAccessTokenRouter", [](http::Group& g) { ai::aiRouter().InitAccessTokenRouter(g, ai::aiApiGroup()); }},
        {Stage::Ai, "InitAccessTokenTagRouter", [](http::Group& g) { ai::aiRouter().InitAccessTokenTagRouter(g, ai::aiApiGroup()); }},
        {Stage::Ai, "InitProxyRouter", [](http::Group& g) { ai::aiRouter().InitProxyRouter(g, ai::aiApiGroup()); }},
        {Stage::Ai, "InitCallLogRouter", [](http::Group& g) { ai::aiRouter().InitCallLogRouter(g, ai::aiApiGroup()); }},
        {Stage::Ai, "InitGatewayChatRouter",
         [](http::Group& g) { ai::InitGatewayChatRouter(g, *ai::aiServiceGroup().gatewayService); }},
        {Stage::AiGateway, "InitGatewayProxyRouter",
         [](http::Group& g) { ai::InitGatewayProxyRouter(g, *ai::aiServiceGroup().gatewayService); }},
        {Stage::CodeReview, "JWTAuth", [](http::Group& g) { g.use(middleware::JWTAuth); }},
        {Stage::CodeReview, "RbacHandler", [](http::Group& g) { g.use(middleware::RbacHandler); }},
        {Stage::CodeReview, "InitAdminRouter", [](http::Group& g) { review::codeReviewRouter().InitAdminRouter(g, review::reviewApiGroup()); }},
        {Stage::RemoteAgentAdmin, "JWTAuth", [](http::Group& g) { g.use(middleware::JWTAuth); }},
        {Stage::RemoteAgentAdmin, "RbacHandler", [](http::Group& g) { g.use(middleware::RbacHandler); }},
        {Stage::RemoteAgentAdmin, "InitAdminRouter",
         [](http::Group& g) { remoteagent::remoteAgentRouter().InitAdminRouter(g, remoteagent::remoteAgentApiGroup()); }},
        {Stage::RemoteAgent, "InitAgentRouter",
         [](http::Group& g) { remoteagent::remoteAgentRouter().InitAgentRouter(g, remoteagent::remoteAgentApiGroup()); }},
        {Stage::WechatBot, "JWTAuth", [](http::Group& g) { g.use(middleware::JWTAuth); }},
        {Stage::WechatBot, "RbacHandler", [](http::Group& g) { g.use(middleware::RbacHandler); }},
        {Stage::WechatBot, "InitAdminRouter", [](http::Group& g) { wechat::wechatBotRouter().InitAdminRouter(g, wechat::wechatBotApiGroup()); }},
        {Stage::Public, "InitWechatBotWebhookRouter",
         [](http::Group& g) { wechat::wechatBotRouter().InitWebhookRouter(g, wechat::wechatBotApiGroup()); }},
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
        {Stage::Wiring, "ReviewSendTakeover",
         [](http::Group&) {
             // Review notifications to WeChat go through the bot service's takeover sender.
             review::reviewServiceGroup().pushChannelService->sendTakeover =
                 [](const llm::Context& ctx, int64_t botId, const std::string& userId, const std::string& text) {
                     // The caller's context is handed on unchanged, so whatever limits it carries
                     // also apply to the WeChat send. The lambda returns nothing, so the review
                     // side can learn of a failed send only through an exception. The bot service
                     // is looked up again on each send.
                     wechat::wechatBotServiceGroup().botService->SendTakeover(ctx, botId, userId, text);
                 };
         }},
        // The remote agent and the WeChat bot meet only through these three
        // hooks, installed in this order before the bots and the liveness
        // tracking start; each reaches the other's process-wide service when
        // it runs, so neither group holds the other.
        {Stage::Wiring, "WechatInboundTakeover",
         [](http::Group&) {
             // First direction of the link: the bot service is the caller and the remote agent the
             // receiver. The handler is stored while the Wiring stage runs, which buildApp does
             // before it registers any route, and it does its work only when the bot service calls
             // it.
             wechat::wechatBotServiceGroup().botService->SetInboundHandler(
                 [](int64_t botId, const std::string& userId, const std::string& text) {
                     // The arguments go on in the order they arrive. userId and text are both
                     // strings, so swapping them would still compile and would pass the message
                     // text as the user. Nothing is caught here, so an exception from the
                     // conversation service travels back into the bot service that called the
                     // hook.
                     remoteagent::remoteAgentServiceGroup().conversationService->HandleWechatInbound(botId, userId,
                                                                                                    text);
                 });
         }},
        {Stage::Wiring, "WechatOutboundTakeover",
         [](http::Group&) {
             // This handler has the same signature as the inbound one, so the compiler would not
             // notice if the two were exchanged. The setter and the method called inside must
             // agree on the direction: SetOutboundHandler goes with HandleWechatOutbound.
             wechat::wechatBotServiceGroup().botService->SetOutboundHandler(
                 [](int64_t botId, const std::string& userId, const std::string& text) {
                     // As with inbound messages, the conversation service is reached through its
                     // group at call time. This hook therefore holds no pointer that could outlive
                     // the service or keep it alive.
                     remoteagent::remoteAgentServiceGroup().conversationService->HandleWechatOutbound(botId, userId,
                                                                                                     text);
                 });
         }},
        {Stage::Wiring, "RemoteAgentSendTakeover",
         [](http::Group&) {
             // The reverse direction: here the remote agent's conversation service is the caller
             // and the bot service does the sending. Its sender takes a bare steady-clock deadline
             // instead of a context, unlike the review hook above, so the lambda has to build the
             // context itself.
             remoteagent::remoteAgentServiceGroup().conversationService->SetTakeoverSender(
                 [](std::chrono::steady_clock::time_point deadline, int64_t botId, const std::string& userId,
                    const std::string& text) {
                     // A fresh context is made for each send and carries nothing from the caller
                     // but the deadline. The deadline is a point in time, not a duration, so time
                     // already spent counts against it: if it was set 10 seconds ahead and 4
                     // seconds have passed, the send has 6 left.
                     wechat::wechatBotServiceGroup().botService->SendTakeover(llm::Context().withDeadline(deadline),
                                                                              botId, userId, text);
                 });
         }},
        {Stage::Root, "InitHealthRouter",
         [](http::Group& g) { ai::InitHealthRouter(g, *ai::aiServiceGroup().gatewayService); }},
        {Stage::Public, "InitProtocolRouter",
         [](http::Group& g) { ai::InitProtocolRouter(g, *ai::aiServiceGroup().gatewayService); }},
        {Stage::Public, "InitWebhookRouter",
         [](http::Group& g) { review::codeReviewRouter().InitWebhookRouter(g, review::reviewApiGroup()); }},
    };
    // The reference stays valid until static objects are destroyed at exit, so callers may keep it
    // without copying. The list is const, which means a new entry has to be added in the
    // initializer above and cannot be appended at run time.
    return list;
}

}  // namespace dv::initialize
