#include "app/apps/remote-agent/router/remote_agent_router.h"

namespace dv::remoteagent {

namespace {
template <class Api>
http::Handler route(const std::shared_ptr<Api>& api, void (Api::*fn)(http::Context&)) {
    return [api, fn](http::Context& c) { ((*api).*fn)(c); };
}
}  // namespace

RemoteAgentRouter::RemoteAgentRouter(RemoteAgentServiceGroup& services)
    : agentApi_(std::make_shared<AgentApi>(services.agentService)),
      conversationApi_(std::make_shared<ConversationApi>(services.conversationService)) {}

void RemoteAgentRouter::InitAgentRouter(http::Group& g) {
    g.post("register", route(agentApi_, &AgentApi::Register));
    g.post("heartbeat", route(agentApi_, &AgentApi::Heartbeat));
    g.post("disconnect", route(agentApi_, &AgentApi::Disconnect));
    g.get("command/next", route(conversationApi_, &ConversationApi::NextCommand));
    g.post("command/acknowledge", route(conversationApi_, &ConversationApi::Acknowledge));
    g.get("command/status", route(conversationApi_, &ConversationApi::CommandStatus));
    g.post("message/chunks", route(conversationApi_, &ConversationApi::AppendChunks));
    g.post("message/result", route(conversationApi_, &ConversationApi::Complete));
}

void RemoteAgentRouter::InitAdminRouter(http::Group& g) {
    auto agent = g.group("agent");
    agent.post("page", route(agentApi_, &AgentApi::Page));
    agent.get("get", route(agentApi_, &AgentApi::Get));
    agent.get("status", route(agentApi_, &AgentApi::Status));
    agent.get("events", route(agentApi_, &AgentApi::Events));
    agent.post("create", route(agentApi_, &AgentApi::Create));
    agent.post("update", route(agentApi_, &AgentApi::Update));
    agent.post("rotate-token", route(agentApi_, &AgentApi::RotateToken));
    agent.post("status", route(agentApi_, &AgentApi::SetStatus));
    agent.post("delete", route(agentApi_, &AgentApi::Delete));

    auto conversation = g.group("conversation");
    conversation.post("create", route(conversationApi_, &ConversationApi::Create));
    conversation.post("page", route(conversationApi_, &ConversationApi::Page));
    conversation.get("get", route(conversationApi_, &ConversationApi::Get));
    conversation.post("pin", route(conversationApi_, &ConversationApi::Pin));
    conversation.post("rename", route(conversationApi_, &ConversationApi::Rename));
    conversation.post("delete", route(conversationApi_, &ConversationApi::Delete));
    conversation.post("message/send", route(conversationApi_, &ConversationApi::Send));
    conversation.post("task/pause", route(conversationApi_, &ConversationApi::Pause));
    conversation.post("task/resume", route(conversationApi_, &ConversationApi::Resume));
    conversation.post("task/cancel", route(conversationApi_, &ConversationApi::Cancel));
    conversation.post("takeover/start", route(conversationApi_, &ConversationApi::StartTakeover));
    conversation.post("takeover/stop", route(conversationApi_, &ConversationApi::StopTakeover));
    conversation.post("message/stream", route(conversationApi_, &ConversationApi::Stream));
}

RemoteAgentRouter& remoteAgentRouter() {
    static RemoteAgentRouter router(remoteAgentServiceGroup());
    return router;
}

}  // namespace dv::remoteagent
