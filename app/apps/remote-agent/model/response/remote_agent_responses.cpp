/*
 * Turns the answer records into JSON. Each record has one ordered form that lists its members, and
 * one plain form that hands the same record to api::plainJson, so a member is added in one place
 * only. IDs leave as decimal text, while counts, times and sequences stay numbers; nested agents,
 * conversations and messages go through their own conversions.
 */
#include "app/apps/remote-agent/model/response/remote_agent_responses.h"

#include "core/api/json.h"

namespace dv::remoteagent {

using OJson = nlohmann::ordered_json;

void to_json(OJson& j, const RegisterResult& r) {
    // Every element is a pair that starts with a string, which is what makes nlohmann build an
    // object; one element of another shape would turn the whole value into an array. As text, an
    // ID above 2^53 survives a reader that keeps numbers as doubles.
    j = {{"agentId", std::to_string(r.agentId)},
         {"agentToken", r.agentToken},
         {"status", r.status},
         {"heartbeatIntervalSeconds", r.heartbeatIntervalSeconds}};
}

void to_json(OJson& j, const HeartbeatResult& r) {
    j = {{"agentId", std::to_string(r.agentId)}, {"status", r.status}, {"serverTime", r.serverTime}};
}

void to_json(OJson& j, const AgentCredential& r) {
    // The registration token leaves here in plain text twice: as its own member and inside
    // configYaml.
    j = {{"agent", r.agent}, {"registrationToken", r.registrationToken}, {"configYaml", r.configYaml}};
}

void to_json(OJson& j, const AgentDetail& r) {
    j = OJson::object();
    j["agent"] = r.agent;
    // Set before the loop, so that an agent without heartbeats answers [] rather than lacking the
    // key; the conversations below do the same.
    j["heartbeats"] = OJson::array();
    for (const auto& h : r.heartbeats) j["heartbeats"].push_back(h);
    j["conversations"] = OJson::array();
    for (const auto& c : r.conversations) j["conversations"].push_back(c);
}

void to_json(OJson& j, const ConversationDetail& r) {
    j = OJson::object();
    j["conversation"] = r.conversation;
    j["messages"] = OJson::array();
    for (const auto& m : r.messages) j["messages"].push_back(m);
}

void to_json(OJson& j, const SendMessageResult& r) {
    j = {{"userMessage", r.userMessage}, {"assistantMessage", r.assistantMessage}};
}

void to_json(OJson& j, const CommandDispatch& r) {
    j = {{"commandId", std::to_string(r.CommandID)},
         {"conversationId", std::to_string(r.ConversationID)},
         {"userMessageId", std::to_string(r.UserMessageID)},
         {"assistantMessageId", std::to_string(r.AssistantMessageID)},
         {"type", r.Type},
         {"cliType", r.CLIType},
         {"permissionMode", r.PermissionMode},
         {"workingDirectory", r.WorkingDirectory},
         {"prompt", r.Prompt},
         {"nextChunkSequence", r.NextChunkSequence}};
}

void to_json(OJson& j, const CommandControlStatus& r) { j = {{"status", r.status}}; }

// ordered_json and json are distinct types, and the library picks the overload by the first
// parameter: a new record needs both forms to be usable with either.
void to_json(nlohmann::json& j, const RegisterResult& r) { api::plainJson(j, r); }
void to_json(nlohmann::json& j, const HeartbeatResult& r) { api::plainJson(j, r); }
void to_json(nlohmann::json& j, const AgentCredential& r) { api::plainJson(j, r); }
void to_json(nlohmann::json& j, const AgentDetail& r) { api::plainJson(j, r); }
void to_json(nlohmann::json& j, const ConversationDetail& r) { api::plainJson(j, r); }
void to_json(nlohmann::json& j, const SendMessageResult& r) { api::plainJson(j, r); }
void to_json(nlohmann::json& j, const CommandDispatch& r) { api::plainJson(j, r); }
void to_json(nlohmann::json& j, const CommandControlStatus& r) { api::plainJson(j, r); }

}  // namespace dv::remoteagent
