/*
 * Maps the remote agent's paths to its handlers, in one table for the agent protocol and one for
 * the administration. Both take a route group from the caller and add names relative to it, so the
 * base path and any checks in front are settled before these methods run. The handlers belong to
 * the API group passed in; the router itself holds no state, which lets one shared const instance
 * serve every caller.
 */
#include "app/apps/remote-agent/router/remote_agent_router.h"

namespace dv::remoteagent {

void RemoteAgentRouter::InitAgentRouter(http::Group& g, RemoteAgentApiGroup& api) const {
    // A reference, not a copy: the routes are bound to the group's own handler object, and a local
    // copy would end with this function.
    auto& agents = api.agentApi;
    auto& conversations = api.conversationApi;
    g.post("register", http::bind(agents, &AgentApi::Register));
    // A heartbeat's handler only queues its write: on the connection's
    // thread, a thousand a second hand no job to a worker.
    http::RouteOptions onIoThread;
    onIoThread.ioThread = true;
    g.post("heartbeat", http::bind(agents, &AgentApi::Heartbeat), onIoThread);
    g.post("disconnect", http::bind(agents, &AgentApi::Disconnect));
    // A poll may wait for its command, so it must not take the heartbeat's onIoThread option: the
    // wait would hold up the connection's thread.
    g.get("command/next", http::bind(conversations, &ConversationApi::NextCommand));
    g.post("command/acknowledge", http::bind(conversations, &ConversationApi::Acknowledge));
    g.get("command/status", http::bind(conversations, &ConversationApi::CommandStatus));
    g.post("message/chunks", http::bind(conversations, &ConversationApi::AppendChunks));
    g.post("message/result", http::bind(conversations, &ConversationApi::Complete));
}

void RemoteAgentRouter::InitAdminRouter(http::Group& g, RemoteAgentApiGroup& api) const {
    auto& agents = api.agentApi;
    // Names added to this subgroup continue its path: "page" below is served as "agent/page".
    auto agent = g.group("agent");
    agent.post("page", http::bind(agents, &AgentApi::Page));
    agent.get("get", http::bind(agents, &AgentApi::Get));
    // The path "status" is registered twice, told apart by the HTTP method: GET reaches Status,
    // and POST further down reaches SetStatus.
    agent.get("status", http::bind(agents, &AgentApi::Status));
    agent.get("events", http::bind(agents, &AgentApi::Events));
    agent.post("create", http::bind(agents, &AgentApi::Create));
    agent.post("update", http::bind(agents, &AgentApi::Update));
    agent.post("rotate-token", http::bind(agents, &AgentApi::RotateToken));
    agent.post("status", http::bind(agents, &AgentApi::SetStatus));
    agent.post("delete", http::bind(agents, &AgentApi::Delete));

    auto& conversations = api.conversationApi;
    // "page", "get", "create" and "delete" recur here without clashing with the agent routes, as
    // they sit under another prefix.
    auto conversation = g.group("conversation");
    conversation.post("create", http::bind(conversations, &ConversationApi::Create));
    conversation.post("page", http::bind(conversations, &ConversationApi::Page));
    conversation.get("get", http::bind(conversations, &ConversationApi::Get));
    conversation.post("pin", http::bind(conversations, &ConversationApi::Pin));
    conversation.post("rename", http::bind(conversations, &ConversationApi::Rename));
    conversation.post("delete", http::bind(conversations, &ConversationApi::Delete));
    conversation.post("message/send", http::bind(conversations, &ConversationApi::Send));
    conversation.post("task/pause", http::bind(conversations, &ConversationApi::Pause));
    conversation.post("task/resume", http::bind(conversations, &ConversationApi::Resume));
    conversation.post("task/cancel", http::bind(conversations, &ConversationApi::Cancel));
    conversation.post("takeover/start", http::bind(conversations, &ConversationApi::StartTakeover));
    conversation.post("takeover/stop", http::bind(conversations, &ConversationApi::StopTakeover));
    // A POST, unlike the agents' event stream above, which is a GET.
    conversation.post("message/stream", http::bind(conversations, &ConversationApi::Stream));
}

// Built on the first call; C++ makes that initialization happen once even when several threads
// arrive together.
const RemoteAgentRouter& remoteAgentRouter() {
    static const RemoteAgentRouter router;
    return router;
}

}  // namespace dv::remoteagent
