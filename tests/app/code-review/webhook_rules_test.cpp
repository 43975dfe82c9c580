/*
 * Checks the rules a code-review webhook passes through: verifyWebhook decides whether the
 * delivery is authentic, and parseWebhook turns an accepted body into an event, an ignored result
 * or an Error. Both signal refusal by throwing, so the tables compare exact message texts, with an
 * empty string standing for success. The helper functions build a request in memory and flatten
 * the verifier's outcome into a string. Branch matching and commit id checks are also tested
 * directly, since parse results depend on them.
 */
#include <gtest/gtest.h>

#include "app/apps/code-review/service/webhook_service.h"
#include "core/error.h"
#include "toolkit/crypto.h"

namespace dv::review {
namespace {

http::Context requestWith(std::vector<http::Header> headers, std::string body = "") {
    http::Request r;
    r.method = "POST";
    r.target = "/v1/apps/code-review/webhook/k";
    r.headers = std::move(headers);
    r.body = std::move(body);
    return http::Context(std::move(r));
}

// An empty result means the request was accepted. Only Error is turned into text; another
// exception type would escape and fail the test.
std::string verdict(std::string_view provider, std::string_view secret, const http::Context& c) {
    try {
        verifyWebhook(provider, secret, c, c.body());
        return "";
    } catch (const Error& e) {
        return e.what();
    }
}

TEST(ReviewWebhookRules, VerifiersTable) {
    const std::string body = R"({"zen":"hi"})";
    // The digest belongs to exactly these body bytes under the secret "topsecret" passed below, so
    // changing either means computing it again.
    const std::string good = "sha256=2fa2bde664291afdae1e1264629ecbd80bb9434a8c6b6b1c4222fc94d3fb84d4";
    std::string upper = good;
    // Starts at 7, the length of "sha256=", so the scheme prefix stays lower case and only the
    // digest changes: "2fa2..." becomes "2FA2...".
    for (size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
    // The refusals come in three stages. An absent header, a bare "sha256=" or another scheme
    // counts as a missing signature; "zz" and the three-digit "abc" fail as hex; sixty-four 'a's
    // are well formed and fail only the comparison. Gitee accepts either its token or a signature,
    // so a wrong token alone ends as a missing signature. GitLab's token must match exactly,
    // trailing space included, whereas padding around a GitHub signature is tolerated.
    struct Case {
        const char* name;
        const char* provider;
        std::vector<http::Header> headers;
        const char* want;
    } cases[] = {
        {"github good", "github", {{"X-Hub-Signature-256", good}}, ""},
        {"github upper-case hex", "github", {{"X-Hub-Signature-256", upper}}, ""},
        {"github padded header", "github", {{"X-Hub-Signature-256", "  " + good + " "}}, ""},
        {"github missing", "github", {}, "WebHook 签名缺失"},
        {"github bare prefix", "github", {{"X-Hub-Signature-256", "sha256="}}, "WebHook 签名缺失"},
        {"github other scheme", "github", {{"X-Hub-Signature-256", "sha1=abcdef"}}, "WebHook 签名缺失"},
        {"github non-hex", "github", {{"X-Hub-Signature-256", "sha256=zz"}}, "WebHook 签名格式无效"},
        {"github odd length", "github", {{"X-Hub-Signature-256", "sha256=abc"}}, "WebHook 签名格式无效"},
        {"github wrong", "github", {{"X-Hub-Signature-256", "sha256=" + std::string(64, 'a')}}, "WebHook 签名校验失败"},
        {"gitee token", "gitee", {{"X-Gitee-Token", "topsecret"}}, ""},
        {"gitee signature", "gitee", {{"X-Hub-Signature-256", good}}, ""},
        {"gitee wrong token", "gitee", {{"X-Gitee-Token", "nope"}}, "WebHook 签名缺失"},
        {"gitlab token", "gitlab", {{"X-Gitlab-Token", "topsecret"}}, ""},
        {"gitlab token is compared as received", "gitlab", {{"X-Gitlab-Token", "topsecret "}}, "WebHook Token 校验失败"},
        {"gitlab wrong", "gitlab", {{"X-Gitlab-Token", "topsecreT"}}, "WebHook Token 校验失败"},
        {"gitlab absent", "gitlab", {}, "WebHook Token 校验失败"},
        {"other provider", "bitbucket", {{"X-Hub-Signature-256", good}}, "不支持的 Git provider"},
    };
    for (const auto& c : cases) {
        auto req = requestWith(c.headers, body);
        EXPECT_EQ(verdict(c.provider, "topsecret", req), c.want) << c.name;
    }
    // A secret of blanks counts as not configured, and that is reported before the signature is
    // compared: otherwise this header, signed with another secret, would give the mismatch
    // message.
    auto req = requestWith({{"X-Hub-Signature-256", good}}, body);
    EXPECT_EQ(verdict("github", "  ", req), "项目未配置 WebHook Secret");
}

TEST(ReviewWebhookRules, BranchPatternsAndCommitIds) {
    struct Case {
        const char* pattern;
        const char* ref;
        bool want;
    } branches[] = {
        {"", "refs/tags/v1", true},
        {"  ", "refs/heads/x", true},
        {"main,release/*", "refs/heads/main", true},
        {"main,release/*", "refs/heads/release/1.2", true},
        {"main, release/*", "refs/heads/feature/x", false},
        {"main,release/*", "refs/tags/v1", false},
        {"refs/heads/dev", "refs/heads/dev", true},
        {"*", "refs/tags/v1", true},
        {"mai", "refs/heads/main", false},
    };
    for (const auto& c : branches) EXPECT_EQ(branchAllowed(c.pattern, c.ref), c.want) << c.pattern << " " << c.ref;

    // Accepted ids have 7 to 64 hex digits in either case, with surrounding spaces ignored. The
    // cases sit on the edges: 6 and 65 digits fail, and "abcdefg" has the right length but a
    // non-hex letter. Forty zeros are refused because Git uses that id for "no commit".
    EXPECT_TRUE(validGitObjectID("abcdef1"));
    EXPECT_TRUE(validGitObjectID(" ABCDEF0123456789abcdef0123456789abcdef01 "));
    EXPECT_TRUE(validGitObjectID(std::string(64, 'f')));
    EXPECT_FALSE(validGitObjectID("abcdef"));
    EXPECT_FALSE(validGitObjectID("abcdefg"));
    EXPECT_FALSE(validGitObjectID(std::string(40, '0')));
    EXPECT_FALSE(validGitObjectID(std::string(65, 'a')));
}

// Forty hex digits, so it passes as a full commit id; the fallback event keys below end with it.
const std::string kHead = "0123456789abcdef0123456789abcdef01234567";

struct ParseCase {
    const char* name;
    const char* provider;
    std::vector<http::Header> headers;
    std::string body;
    const char* error;   // "" for none
    // True when the delivery is understood but calls for no review. Looked at only if parsing
    // returns, so it has no effect in rows that expect an error.
    bool ignored;
    std::string eventKey;  // "" not looked at
};

TEST(ReviewWebhookRules, ParsersTable) {
    Project project;
    project.RepositoryURL = "https://github.com/acme/app.git";
    project.BranchPattern = "main";
    // Each raw string stops just after an opening JSON quote, so the id is spliced in as a string
    // value.
    std::string push = R"({"ref":"refs/heads/main","before":"1111111","after":")" + kHead +
                       R"(","pusher":{"name":"ann"},"repository":{"full_name":"acme/app"}})";
    std::string pr = R"({"action":"synchronize","number":7,"pull_request":{"title":"T","user":{"login":"bob"},)"
                     R"("base":{"sha":"2222222"},"head":{"ref":"feat","sha":")" + kHead + R"("}}})";
    std::string mr = R"({"object_kind":"merge_request","object_attributes":{"iid":3,"action":"update",)"
                     R"("title":"M","source_branch":"feat","last_commit":{"id":")" + kHead + R"("}},)"
                     R"("user":{"name":"Cy"},"project":{"path_with_namespace":"g/p"}})";
    // A delivery header supplies the event key; without one it is built from the payload, as in
    // "pr:7:" or "mr:3:" plus the head id. A GitHub push marked deleted is ignored, but the GitLab
    // deletion, which has only an all-zero head, is an error. GitLab can also take the event kind
    // from object_kind when no header is sent.
    ParseCase cases[] = {
        {"push by delivery", "github", {{"X-GitHub-Event", "push"}, {"X-GitHub-Delivery", "d-1"}}, push, "", false, "d-1"},
        {"push without delivery", "github", {{"X-GitHub-Event", "Push"}}, push, "", false, "push:" + kHead},
        {"keys in any case", "github", {{"X-GitHub-Event", "push"}},
         R"({"REF":"refs/heads/main","After":")" + kHead + R"("})", "", false, ""},
        {"ping", "github", {{"X-GitHub-Event", "ping"}}, R"({"zen":"hi"})", "", true, ""},
        {"issue", "github", {{"X-GitHub-Event", "issues"}}, R"({"action":"opened"})", "", true, ""},
        {"no event", "github", {}, push, "", true, ""},
        {"deleted branch", "github", {{"X-GitHub-Event", "push"}},
         R"({"ref":"refs/heads/main","deleted":true,"after":")" + std::string(40, '0') + R"("})", "", true, ""},
        {"other branch", "github", {{"X-GitHub-Event", "push"}},
         R"({"ref":"refs/heads/dev","after":")" + kHead + R"("})", "", true, ""},
        {"six-digit head", "github", {{"X-GitHub-Event", "push"}}, R"({"ref":"refs/heads/main","after":"abcdef"})",
         "WebHook 缺少有效 head SHA", false, ""},
        {"not JSON", "github", {{"X-GitHub-Event", "push"}}, "ref=main", "WebHook JSON 无效", false, ""},
        {"two values", "github", {{"X-GitHub-Event", "push"}}, push + "{}", "WebHook JSON 无效", false, ""},
        {"number as text", "github", {{"X-GitHub-Event", "pull_request"}}, R"({"action":"opened","number":"7"})",
         "WebHook JSON 无效", false, ""},
        {"deleted as text", "github", {{"X-GitHub-Event", "push"}}, R"({"deleted":"no"})", "WebHook JSON 无效", false,
         ""},
        {"pull request", "github", {{"X-GitHub-Event", "pull_request"}}, pr, "", false, "pr:7:" + kHead},
        {"pull request closed", "github", {{"X-GitHub-Event", "pull_request"}},
         R"({"action":"closed","number":7})", "", true, ""},
        {"gitlab merge request", "gitlab", {{"X-Gitlab-Event", "Merge Request Hook"}}, mr, "", false,
         "mr:3:" + kHead},
        {"gitlab merge action", "gitlab", {{"X-Gitlab-Event", "Merge Request Hook"}},
         R"({"object_attributes":{"action":"merge"}})", "", true, ""},
        {"gitlab branch deletion", "gitlab", {{"X-Gitlab-Event", "Push Hook"}, {"X-Gitlab-Event-UUID", "u-1"}},
         R"({"ref":"refs/heads/main","after":")" + std::string(40, '0') + R"("})", "WebHook 缺少有效 head SHA", false,
         ""},
        {"gitlab push by kind", "gitlab", {}, R"({"object_kind":"push","ref":"refs/heads/main","after":")" + kHead +
         R"(","user_name":"dee"})", "", false, "push:" + kHead},
    };
    for (const auto& c : cases) {
        project.Provider = c.provider;
        auto req = requestWith(c.headers, c.body);
        try {
            auto parsed = parseWebhook(req, c.body, project);
            // Reached only when nothing was thrown, so a row that expects an error fails here; an
            // unexpected Error fails in the handler against "".
            EXPECT_STREQ(c.error, "") << c.name;
            EXPECT_EQ(parsed.ignored, c.ignored) << c.name;
            if (!c.eventKey.empty()) {
                EXPECT_EQ(parsed.event.EventKey, c.eventKey) << c.name;
            }
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.name;
        }
    }
}

TEST(ReviewWebhookRules, EventFieldsAndFallbacks) {
    Project project;
    project.Provider = "github";
    project.RepositoryURL = "https://github.com/acme/app.git";
    // The event name is found in the Gitee header even though the project's provider is github,
    // and "Push Hook" is normalised to "push".
    auto req = requestWith({{"X-Gitee-Event", "Push Hook"}});
    auto parsed = parseWebhook(req,
                               R"({"ref":"refs/heads/x","before":"1111111","after":")" + kHead +
                                   R"(","sender":{"login":"eve"},"repository":{"name":"app"}})",
                               project);
    // Stops here if the push was ignored, since the event's fields would then say nothing about
    // the fallbacks.
    ASSERT_FALSE(parsed.ignored);
    EXPECT_EQ(parsed.event.EventType, "push");
    // The payload has no pusher, full_name or repository address, so the author comes from
    // sender.login, the name from repository.name and the address from the project.
    EXPECT_EQ(parsed.event.Author, "eve");
    EXPECT_EQ(parsed.event.RepositoryName, "app");
    EXPECT_EQ(parsed.event.RepositoryURL, project.RepositoryURL);
    EXPECT_EQ(parsed.event.Title, "Push refs/heads/x");
    EXPECT_EQ(parsed.event.BaseSHA, "1111111");

    // The push above was accepted with the default setting; the head id here is valid too, so the
    // result is an ignored event and not an error.
    project.PushEnabled = false;
    EXPECT_TRUE(parseWebhook(req, R"({"after":")" + kHead + R"("})", project).ignored);
}

}  // namespace
}  // namespace dv::review
