/*
 * Checks which repository addresses are accepted, in two stages. The static stage judges the URL
 * text alone: scheme, user info, query, local names and IP literals. The remote stage applies
 * those rules first, then looks the host up and judges the addresses that come back. Two helpers
 * turn a thrown Error into its text, with an empty text for an accepted URL. Tests of the remote
 * stage install a FakeResolver first, so that their look-ups do not depend on the network.
 */
#include <gtest/gtest.h>

#include <latch>

#include "app/apps/code-review/service/url_policy.h"
#include "core/error.h"

namespace dv::review {
namespace {

constexpr const char* kInvalid = "仓库地址必须是有效的 HTTPS URL";
constexpr const char* kUserInfo = "仓库地址不能内嵌用户名或密码，请使用仓库 Token";
constexpr const char* kQuery = "仓库地址不能包含查询参数或片段";
constexpr const char* kInternal = "仓库地址不能指向本机或内部网络";

std::string staticVerdict(const std::string& url) {
    try {
        validateRepositoryURL(url);
        return "";
    } catch (const Error& e) {
        return e.what();
    }
}

TEST(ReviewUrlPolicy, StaticPolicyTable) {
    struct Case {
        const char* url;
        const char* want;  // "" passes
    } cases[] = {
        {"https://github.com/acme/app.git", ""},
        {"HTTPS://github.com/acme/app.git", ""},
        {"  https://gitlab.example.com:8443/a/b  ", ""},
        {"https://8.8.8.8/a.git", ""},
        {"https://134744072/a.git", ""},  // 8.8.8.8 written as one number
        {"http://github.com/a.git", kInvalid},
        {"http:", kInvalid},
        {"github.com/a.git", kInvalid},
        {"ssh://git@github.com/a.git", kInvalid},
        {"https://user@github.com/a.git", kUserInfo},
        {"https://user:pw@github.com/a.git", kUserInfo},
        {"https://github.com/a.git?x=1", kQuery},
        {"https://github.com/a.git#frag", kQuery},
        {"https://localhost/a.git", kInternal},
        {"https://LOCALHOST./a.git", kInternal},
        {"https://repo.localhost/a.git", kInternal},
        {"https://x.local/a.git", kInternal},
        {"https://GIT.Local./a.git", kInternal},
        // IP literals of every refused class.
        {"https://127.0.0.1/a", kInternal},
        {"https://10.1.2.3/a", kInternal},
        {"https://169.254.1.1/a", kInternal},
        {"https://100.64.0.1/a", kInternal},
        {"https://198.18.0.1/a", kInternal},
        {"https://192.0.0.8/a", kInternal},
        {"https://240.0.0.1/a", kInternal},
        {"https://255.255.255.255/a", kInternal},
        {"https://0.0.0.0/a", kInternal},
        {"https://[::1]/a", kInternal},
        {"https://[fe80::1]/a", kInternal},
        {"https://[fd00::1]/a", kInternal},
        {"https://[2001:db8::1]/a", kInternal},
        {"https://[::ffff:10.0.0.1]/a", kInternal},
        {"https://[::ffff:7f00:1]/a", kInternal},
        // Numeric IPv4 forms git's transport reads as 127.0.0.1.
        {"https://2130706433/a", kInternal},
        {"https://0x7f.1/a", kInternal},
        {"https://0177.0.0.1/a", kInternal},
        {"https://127.1/a", kInternal},
    };
    for (const auto& c : cases) EXPECT_EQ(staticVerdict(c.url), c.want) << c.url;
}

// Restores the system resolver when a test ends.
struct FakeResolver {
    explicit FakeResolver(RepositoryResolver r) { setRepositoryResolver(std::move(r)); }
    ~FakeResolver() { setRepositoryResolver(nullptr); }
};

std::string remoteVerdict(const llm::Context& ctx, const std::string& url) {
    try {
        validateRepositoryRemote(ctx, url);
        return "";
    } catch (const Error& e) {
        return e.what();
    }
}

TEST(ReviewUrlPolicy, ResolutionJudgesEveryAddress) {
    std::vector<std::string> answer;
    // The resolver reads `answer` by reference, so each assignment below changes what the next
    // look-up returns.
    FakeResolver fake([&](const std::string&) { return answer; });

    answer = {"140.82.112.3", "2606:50c0:8000::153"};
    // The host comes back in lower case, and the port is the one in the URL; without one it is
    // 443, as checked below.
    auto remote = validateRepositoryRemote(llm::Context(), "https://GitHub.com:444/a.git");
    EXPECT_EQ(remote.host, "github.com");
    EXPECT_EQ(remote.port, 444);
    EXPECT_EQ(remote.addresses, answer);
    EXPECT_EQ(validateRepositoryRemote(llm::Context(), "https://github.com/a.git").port, 443);

    // One internal address among public ones is enough to refuse the host, since a connection
    // could use any of them.
    answer = {"140.82.112.3", "10.0.0.5"};
    EXPECT_EQ(remoteVerdict(llm::Context(), "https://github.com/a.git"), "仓库地址解析到了本机或内部网络");
    // An IPv4 address mapped into IPv6 is judged as the IPv4 address it holds.
    answer = {"::ffff:127.0.0.1"};
    EXPECT_EQ(remoteVerdict(llm::Context(), "https://github.com/a.git"), "仓库地址解析到了本机或内部网络");
    answer = {};
    EXPECT_EQ(remoteVerdict(llm::Context(), "https://github.com/a.git"), "无法解析仓库地址");
    // The static policy comes first; an IP literal needs no look-up.
    EXPECT_EQ(remoteVerdict(llm::Context(), "https://localhost/a.git"), kInternal);
    // The resolver would now give an internal address, so the literal passes only because no
    // look-up is made. Its address list stays empty for the same reason.
    answer = {"10.0.0.5"};
    auto literal = validateRepositoryRemote(llm::Context(), "https://8.8.8.8/a.git");
    EXPECT_TRUE(literal.addresses.empty());
}

TEST(ReviewUrlPolicy, LookupThatOutlivesTheDeadlineIsUnresolvable) {
    // Shared with the resolver by value, because the look-up can still be waiting on the latch
    // after the validation has given up.
    auto release = std::make_shared<std::latch>(1);
    FakeResolver fake([release](const std::string&) {
        release->wait();
        return std::vector<std::string>{"140.82.112.3"};
    });
    // A timeout of zero has run out at once, so the validation must return while the resolver is
    // still blocked.
    auto ctx = llm::Context().withTimeout(std::chrono::milliseconds(0));
    EXPECT_EQ(remoteVerdict(ctx, "https://github.com/a.git"), "无法解析仓库地址");
    // Lets the abandoned look-up end; it would otherwise wait forever.
    release->count_down();
}

}  // namespace
}  // namespace dv::review
