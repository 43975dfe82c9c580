#pragma once
// Where a review may fetch from: a plain HTTPS address whose host is neither
// the local machine nor an internal network, judged once statically at save
// and again after resolution before every fetch.
#include <functional>
#include <string>
#include <vector>

#include "app/ai/service/keys/ip_rule.h"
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

// A repository address that passed the static policy.
struct RepositoryURL {
    std::string host;  // lower case, one trailing "." dropped, IPv6 without brackets
    int port = 0;
    bool ipLiteral = false;
};

// The static policy (no resolution); throws dv::Error with its message.
// Hosts are read by libcurl's URL parser, which also reads numeric IPv4
// forms ("2130706433", "0x7f.1", "127.1") as the addresses they name, the
// way git's transport reaches them; so those are IP literals here too.
RepositoryURL validateRepositoryURL(const std::string& url);

// False for the unspecified, loopback, private, link-local, multicast and
// reserved addresses.
bool isPublicRepositoryAddress(const ai::IpAddress& addr);

// The static URL policy plus resolution, under the caller's deadline; throws
// dv::Error with the policy's message ("无法解析仓库地址",
// "仓库地址解析到了本机或内部网络", or a static-policy text).
CheckedRemote validateRepositoryRemote(const llm::Context& ctx, const std::string& url);

// Resolves a host name to numeric addresses (IPv4 and IPv6); throws or
// answers an empty list when it cannot. It runs on a helper thread, so a
// caller whose deadline passes stops waiting for it.
using RepositoryResolver = std::function<std::vector<std::string>(const std::string& host)>;
// The system resolver (getaddrinfo).
std::vector<std::string> systemResolve(const std::string& host);
// Replaces the resolver (tests); returns the previous one. Null restores
// the system resolver.
RepositoryResolver setRepositoryResolver(RepositoryResolver resolver);

}  // namespace dv::review
