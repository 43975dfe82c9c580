#pragma once
// The agent's two tokens and their stored digests, and the agent-key rule.
#include <string>
#include <string_view>

#include "core/error.h"

namespace dv::remoteagent {

// "ra_" and the unpadded URL-safe Base64 of 32 random bytes (46 characters).
std::string generateAgentToken();
// "rgt_" and 32 fresh random bytes in the same form (47 characters).
std::string generateRegistrationToken();
// "sha256:" and the lower-case hex SHA-256 of the token, trimmed of blanks.
std::string hashAgentToken(std::string_view token);

// An agent token that does not work: unknown, replaced, cleared, or its
// agent disabled; the text is what the agent is told.
class TokenRefused : public Error {
public:
    using Error::Error;
};

// 1 to 100 bytes of letters, digits, "-" and "_"; throws dv::Error with the
// message shown to the caller.
void validateAgentKey(std::string_view key);

}  // namespace dv::remoteagent
