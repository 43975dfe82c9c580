/*
 * Prepares an agent's settings for storage and writes the configuration file its machine runs
 * with. normalizeAgent turns the administrator's input into a complete agent, and credentialResult
 * puts such an agent into YAML together with the controller URL and the registration token. The
 * second does not repeat the first's work: it writes the agent's values as they are, so the agent
 * should already be normalized.
 */
#include "app/apps/remote-agent/service/agent_config.h"

#include "app/ai/service/text_util.h"
#include "app/ai/service/validation.h"
#include "app/apps/remote-agent/service/agent_tokens.h"
#include "core/error.h"
#include "toolkit/yaml_writer.h"

namespace dv::remoteagent {

namespace {

// Falls back only when nothing is left after trimming: {" exec ", ""} gives {"exec"}, while {"", "
// "} gives the fallback. An empty list can therefore not be saved.
std::vector<std::string> normalizeArgs(const std::vector<std::string>& args, std::vector<std::string> fallback) {
    std::vector<std::string> out;
    for (const auto& a : args) {
        std::string t = ai::trimmed(a);
        if (!t.empty()) out.push_back(std::move(t));
    }
    return out.empty() ? fallback : out;
}

}  // namespace

Agent normalizeAgent(const AgentSaveRequest& r) {
    Agent a;
    a.AgentKey = ai::trimmed(r.agentKey);
    a.Name = ai::trimmed(r.name);
    a.WorkspaceRoot = ai::trimmed(r.workspaceRoot);
    a.CodexCommand = ai::trimmed(r.codexCommand);
    a.ClaudeCommand = ai::trimmed(r.claudeCommand);
    a.LogFile = ai::trimmed(r.logFile);
    // Runs on the trimmed key, and before the defaults: the key and the name have none, so a blank
    // one is an error.
    validateAgentKey(a.AgentKey);
    if (a.Name.empty() || a.Name.size() > 100) throw Error("名称不能为空且不能超过 100 个字符");
    if (a.WorkspaceRoot.empty()) a.WorkspaceRoot = ".";
    if (a.CodexCommand.empty()) a.CodexCommand = "codex";
    if (a.ClaudeCommand.empty()) a.ClaudeCommand = "claude";
    if (a.LogFile.empty()) a.LogFile = "./logs/remote-agent.log";
    a.CodexArgs = normalizeArgs(r.codexArgs, {"exec", "--json", "--skip-git-repo-check", "-"});
    a.ClaudeArgs = normalizeArgs(r.claudeArgs, {"-p"});
    // Too small does not become 1: 0 and 30 both give 25, 10 stays 10.
    a.PollWaitSeconds = r.pollWaitSeconds < 1 || r.pollWaitSeconds > 25 ? 25 : r.pollWaitSeconds;
    // Needs the poll wait settled above. The timeout must exceed it, or a request would end before
    // its poll does: with a wait of 25, a timeout of 20 or 25 becomes 40, and 26 stays.
    a.RequestTimeoutSeconds =
        r.requestTimeoutSeconds <= a.PollWaitSeconds ? a.PollWaitSeconds + 15 : r.requestTimeoutSeconds;
    return a;
}

AgentCredential credentialResult(const std::string& registrationToken, const std::string& controllerURL,
                                 const Agent& agent) {
    std::string url = ai::trimmed(controllerURL);
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (ai::checkBaseUrl(url) == ai::BaseUrlProblem::NotHttp) throw Error("控制端 URL 必须是 HTTP 或 HTTPS 地址");
    toolkit::YamlWriter w;
    w.scalar("controller-url", url)
        .scalar("registration-token", registrationToken)
        .scalar("agent-key", agent.AgentKey)
        .scalar("name", agent.Name)
        .scalar("workspace-root", agent.WorkspaceRoot)
        .scalar("codex-command", agent.CodexCommand)
        .sequence("codex-args", agent.CodexArgs)
        .scalar("claude-command", agent.ClaudeCommand)
        .sequence("claude-args", agent.ClaudeArgs)
        .integer("poll-wait-seconds", agent.PollWaitSeconds)
        .integer("request-timeout-seconds", agent.RequestTimeoutSeconds)
        .scalar("log-file", agent.LogFile);
    // Filled by position: the token and the YAML are both strings, so reordering the struct's
    // members would swap them without a compile error.
    return {agent, registrationToken, w.str()};
}

}  // namespace dv::remoteagent
