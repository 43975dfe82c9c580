/*
 * Makes both kinds of token and their digest, and checks agent keys. The two tokens share one
 * random source and differ only in their prefix.
 */
#include "app/apps/remote-agent/service/agent_tokens.h"

#include "app/ai/service/text_util.h"
#include "core/error.h"
#include "toolkit/base64.h"
#include "toolkit/crypto.h"

namespace dv::remoteagent {

namespace {
constexpr std::string_view kAgentTokenPrefix = "ra_";
constexpr std::string_view kRegistrationTokenPrefix = "rgt_";
}  // namespace

std::string generateAgentToken() {
    return std::string(kAgentTokenPrefix) + toolkit::base64RawUrlEncode(toolkit::randomBytes(32));
}

std::string generateRegistrationToken() {
    // Takes a new agent token for its random part alone: "ra_X" becomes "rgt_X", and that "ra_X"
    // is handed to nobody.
    std::string token = generateAgentToken();
    return std::string(kRegistrationTokenPrefix) + token.substr(kAgentTokenPrefix.size());
}

std::string hashAgentToken(std::string_view token) { return "sha256:" + toolkit::sha256Hex(ai::trimSpace(token)); }

void validateAgentKey(std::string_view key) {
    if (key.empty() || key.size() > 100) throw Error("Agent Key 不能为空且不能超过 100 个字符");
    for (char c : key) {
        // Tested byte by byte, so a multi-byte UTF-8 letter is refused.
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) throw Error("Agent Key 只能包含字母、数字、连字符和下划线");
    }
}

}  // namespace dv::remoteagent
