#pragma once
#include <string>
#include <vector>

#include "llm/context.h"

namespace dv::review {

// Where a repository remote may be reached: its host and port, and the
// addresses its name resolved to, every one judged public. git is pinned to
// exactly these, so a second lookup cannot point it somewhere else.
struct CheckedRemote {
    std::string host;                    // lower case, IPv6 without brackets
    int port = 0;                        // from the URL, else the scheme's default
    std::vector<std::string> addresses;  // numeric; empty when the host is an IP literal
};

// The static URL policy plus resolution, under the caller's deadline; throws
// dv::Error with the policy's message ("无法解析仓库地址",
// "仓库地址解析到了本机或内部网络", or a static-policy text).
CheckedRemote validateRepositoryRemote(const llm::Context& ctx, const std::string& url);

}  // namespace dv::review
