#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <thread>

#include "app/apps/code-review/service/git_workspace.h"
#include "git_repo.h"
#include "config/config.h"
#include "core/error.h"
#include "support/fake_upstream.h"
#include "test_util.h"
#include "toolkit/base64.h"
#include "toolkit/process.h"
#include "support/eventually.h"

using namespace dv;
using namespace dv::review;
using dv::test::Repo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using test::errorOf;

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

bool validUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

std::map<std::string, std::string> manyFiles(const std::string& folder, int n) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < n; ++i) files[folder + "/f" + std::to_string(i) + ".txt"] = "line " + std::to_string(i) + "\n";
    return files;
}

// Accepts every address: the tests fetch from file:// and loopback remotes.
CheckedRemote acceptAll(const llm::Context&, const std::string&) { return {}; }

const std::string kZeros(40, '0');

}  // namespace

// Every review of a test works in one shared root, checked for leftovers.
class ReviewRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = config::get();
        auto next = saved_ ? std::make_shared<config::Server>(*saved_) : std::make_shared<config::Server>();
        next->codeReview.workspaceRoot = "  " + root() + "/./ ";
        config::publish(next);
    }
    void TearDown() override { config::publish(saved_); }

    std::string root() const { return rootDir_.file("workspaces"); }
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(root(), ec))
            if (startsWith(e.path().filename().string(), "dorvex-review-")) out.push_back(e.path().string());
        return out;
    }

    test::TempDir rootDir_;
    std::shared_ptr<const config::Server> saved_;
    GitWorkspace workspace_{acceptAll};
};

class GitWorkspaceTest : public ReviewRootTest {
protected:
    static void SetUpTestSuite() {
        tmp_ = new test::TempDir();
        repo_ = new Repo(tmp_->file("work"), tmp_->path().string());
        auto& r = *repo_;
        sha_["root"] = r.commit({{"a.txt", "one\n"}}, "root");
        sha_["second"] = r.commit({{"a.txt", "one\ntwo\n"}});
        sha_["binary"] = r.commit({{"bin.dat", std::string("\x00\x01\x02\xff\x00 binary", 12)}});
        sha_["latin1"] = r.commit({{"latin1.txt", "caf\xe9 cr\xe8me\n"}});
        sha_["files200"] = r.commit(manyFiles("two-hundred", 200));
        sha_["files201"] = r.commit(manyFiles("two-hundred-one", 201));
        // A long line of history: its tip adds one file 105 commits after
        // "second", which lies beyond a fetch of depth 100.
        r.detach(sha_["second"]);
        for (int i = 0; i < 104; ++i) r.git({"commit", "--quiet", "--allow-empty", "-m", "step"});
        sha_["nearBase"] = r.git({"rev-parse", "HEAD~4"}).substr(0, 12);
        sha_["longTip"] = r.commit({{"tip.txt", "tip\n"}});
        sha_["farBase"] = sha_["second"].substr(0, 12);
    }
    static void TearDownTestSuite() {
        delete repo_;
        delete tmp_;
    }

    static DiffSource source(const std::string& base, const std::string& head, const std::string& provider = "github") {
        return DiffSource{repo_->url(), provider, head, base};
    }

    static inline test::TempDir* tmp_ = nullptr;
    static inline Repo* repo_ = nullptr;
    static inline std::map<std::string, std::string> sha_;
};

TEST_F(GitWorkspaceTest, StepsByEvent) {
    struct Case {
        const char* name;
        std::string base, head;
        int64_t maxFiles;
        std::string error;  // the whole message, or its start when it ends in git's text
        int64_t changed, additions, deletions;
        std::string contains;
    } cases[] = {
        // A new branch's base is zeros (or absent): diffed against the parent.
        {"zeros base", kZeros, sha_["second"], 200, "", 1, 1, 0, "+two"},
        {"empty base", "", sha_["second"], 200, "", 1, 1, 0, "+two"},
        // The first commit of a repository is shown whole.
        {"root commit", kZeros, sha_["root"], 200, "", 1, 1, 0, "+one"},
        // A request's base is fetched by its id.
        {"base by id", sha_["second"], sha_["latin1"], 200, "", 2, 1, 0, "latin1.txt"},
        {"binary file", kZeros, sha_["binary"], 200, "", 1, 0, 0, "Binary files"},
        {"200 files pass", kZeros, sha_["files200"], 200, "", 200, 200, 0, "two-hundred/f199.txt"},
        {"201 files", kZeros, sha_["files201"], 200, "变更文件数 201 超过限制 200", 0, 0, 0, ""},
        {"no file limit", kZeros, sha_["files201"], 0, "", 201, 201, 0, ""},
        {"head not on the remote", "", "1234567890abcdef1234567890abcdef12345678", 200, "拉取 head 提交失败: fatal: ", 0,
         0, 0, ""},
        // An abbreviated base cannot be fetched by itself; it is found among
        // the commits fetched with the head, or the diff fails.
        {"base within the fetched history", sha_["nearBase"], sha_["longTip"], 200, "", 1, 1, 0, "+tip"},
        {"base beyond the fetched history", sha_["farBase"], sha_["longTip"], 200, "生成代码差异失败: fatal: ", 0, 0, 0,
         ""},
    };
    for (const auto& c : cases) {
        DiffResult result;
        std::string error =
            errorOf([&] { result = workspace_.prepareDiff(llm::Context().withTimeout(60s), "", 524288, c.maxFiles,
                                                          source(c.base, c.head)); });
        if (c.error.empty()) {
            EXPECT_EQ(error, "") << c.name;
            EXPECT_EQ(result.changedFiles, c.changed) << c.name;
            EXPECT_EQ(result.additions, c.additions) << c.name;
            EXPECT_EQ(result.deletions, c.deletions) << c.name;
            EXPECT_NE(result.diff.find(c.contains), std::string::npos) << c.name << "\n" << result.diff.substr(0, 500);
            EXPECT_FALSE(result.truncated) << c.name;
        } else if (c.error.back() == ' ') {
            EXPECT_TRUE(startsWith(error, c.error) && error.size() > c.error.size()) << c.name << ": " << error;
        } else {
            EXPECT_EQ(error, c.error) << c.name;
        }
        EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.name;
    }
}

TEST_F(GitWorkspaceTest, DiffIsValidUtf8AndCutAtTheLimit) {
    auto latin = workspace_.prepareDiff(llm::Context(), "", 524288, 200, source(kZeros, sha_["latin1"]));
    EXPECT_TRUE(validUtf8(latin.diff));
    EXPECT_NE(latin.diff.find("+caf\xEF\xBF\xBD cr\xEF\xBF\xBDme"), std::string::npos);

    // A new file whose patch is made exactly 524288 and 524289 bytes long:
    // its last line grows by what a first measure says is missing.
    const Repo& r = *repo_;
    r.detach(sha_["second"]);
    std::string lines;
    for (int i = 0; i < 1000; ++i) lines += std::string(500, 'x') + "\n";
    auto withTail = [&](size_t extra) { return lines + std::string(extra, 'y') + "\n"; };
    std::string probe = r.commit({{"big.txt", withTail(10)}});
    int64_t probeSize =
        static_cast<int64_t>(workspace_.prepareDiff(llm::Context(), "", 0, 0, source(sha_["second"], probe)).diff.size());
    size_t exactTail = static_cast<size_t>(10 + 524288 - probeSize);
    r.detach(sha_["second"]);
    std::string exact = r.commit({{"big.txt", withTail(exactTail)}});
    r.detach(sha_["second"]);
    std::string over = r.commit({{"big.txt", withTail(exactTail + 1)}});
    r.detach(sha_["second"]);
    // A multi-byte character across the cut is dropped whole.
    std::string split = r.commit({{"big.txt", lines + std::string(exactTail, 'y') + "é\n"}});

    struct Case {
        const char* name;
        std::string head;
        int64_t max;
        size_t size;
        bool truncated;
    } cases[] = {
        {"exactly the limit", exact, 524288, 524288, false},
        {"one byte over", over, 524288, 524288, true},
        {"character across the cut", split, 524288, 524287, true},
        {"no limit", over, 0, 524289, false},
    };
    for (const auto& c : cases) {
        auto d = workspace_.prepareDiff(llm::Context(), "", c.max, 200, source(sha_["second"], c.head));
        EXPECT_EQ(d.diff.size(), c.size) << c.name;
        EXPECT_EQ(d.truncated, c.truncated) << c.name;
        EXPECT_TRUE(validUtf8(d.diff)) << c.name;
    }
}

TEST_F(GitWorkspaceTest, VariablesPointingElsewhereAreDroppedAndFixedOnesWin) {
    // Each would take the runs away from the workspace if git saw it.
    test::TempDir other;
    test::writeFile(other.file("file"), "");
    test::ScopedEnv dir("GIT_DIR", other.file("file") + "/repo");
    test::ScopedEnv tree("GIT_WORK_TREE", other.file("file"));
    test::ScopedEnv index("GIT_INDEX_FILE", other.file("file") + "/index");
    test::ScopedEnv objects("GIT_OBJECT_DIRECTORY", other.file("file") + "/objects");
    test::ScopedEnv common("GIT_COMMON_DIR", other.file("file") + "/common");
    // An inherited pair of the fixed names loses to the fixed one.
    test::ScopedEnv count("GIT_CONFIG_COUNT", "1");
    test::ScopedEnv key("GIT_CONFIG_KEY_0", "diff.noprefix");
    test::ScopedEnv value("GIT_CONFIG_VALUE_0", "true");
    // Taken from project and task records, as the review's executor holds them.
    struct Project {
        std::string RepositoryURL, Provider;
    } project{repo_->url(), "gitlab"};
    struct Task {
        std::string HeadSHA, BaseSHA;
    } task{sha_["second"], kZeros};
    auto d = workspace_.prepareDiff(llm::Context(), "", 524288, 200, project, task);
    EXPECT_NE(d.diff.find("+++ b/a.txt"), std::string::npos) << d.diff;
}

TEST_F(GitWorkspaceTest, ParallelReviewsShareTheRoot) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (const char* head : {"second", "binary", "latin1"})
        threads.emplace_back([&, head] {
            try {
                auto d = workspace_.prepareDiff(llm::Context().withTimeout(60s), "", 524288, 200,
                                                source(kZeros, sha_[head]));
                if (d.changedFiles != 1) ++failures;
            } catch (const std::exception&) {
                ++failures;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(GitWorkspaceTest, FailuresBeforeGit) {
    // The address check's refusal is the review's error, and nothing runs.
    GitWorkspace refusing([](const llm::Context&, const std::string&) -> CheckedRemote {
        throw Error("仓库地址解析到了本机或内部网络");
    });
    EXPECT_EQ(errorOf([&] { refusing.prepareDiff(llm::Context(), "", 1, 1, source("", sha_["second"])); }),
              "仓库地址解析到了本机或内部网络");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});

    // A root that cannot be made.
    test::TempDir other;
    test::writeFile(other.file("file"), "");
    auto next = std::make_shared<config::Server>(*config::get());
    next->codeReview.workspaceRoot = other.file("file") + "/ws";
    config::publish(next);
    EXPECT_EQ(errorOf([&] { workspace_.prepareDiff(llm::Context(), "", 1, 1, source("", sha_["second"])); }),
              "mkdir " + other.file("file") + ": not a directory");

    // A new root is made owner-only.
    next = std::make_shared<config::Server>(*next);
    next->codeReview.workspaceRoot = other.file("new/deeper");
    config::publish(next);
    workspace_.prepareDiff(llm::Context(), "", 524288, 200, source("", sha_["second"]));
    for (const char* dir : {"new", "new/deeper"})
        EXPECT_EQ(fs::status(other.file(dir)).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
}

TEST(GitWorkspaceText, Helpers) {
    EXPECT_EQ(parseNumstat("3\t1\ta.txt\n-\t-\tbin.dat\n10\t0\tb.txt\n\nbroken\n"), (std::pair<int64_t, int64_t>(13, 1)));
    EXPECT_EQ(nonEmptyLineCount("a\n\n  \nb\n"), 2);
    EXPECT_EQ(nonEmptyLineCount(""), 0);
    struct Case {
        const char* id;
        bool valid;
    } ids[] = {{"abcdef1", true}, {" ABCDEF1234 ", true}, {"abcde1", false}, {"abcdefg", false},
               {"0000000000000000000000000000000000000000", false}, {"", false},
               {"1234567890123456789012345678901234567890123456789012345678901234", true},
               {"12345678901234567890123456789012345678901234567890123456789012345", false}};
    for (const auto& c : ids) EXPECT_EQ(validGitObjectID(c.id), c.valid) << c.id;

    auto saved = config::get();
    auto next = saved ? std::make_shared<config::Server>(*saved) : std::make_shared<config::Server>();
    for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
             {"  ", ""}, {" /var/lib/dv/../reviews/ ", "/var/lib/reviews"}, {"rel/./dir", "rel/dir"}, {"/", "/"}}) {
        next->codeReview.workspaceRoot = in;
        config::publish(next);
        EXPECT_EQ(globalWorkspaceRoot(), out) << in;
    }
    config::publish(saved);

    // Git's text is trimmed, its secrets masked, and cut without splitting a character.
    EXPECT_EQ(redactGitError("  fatal: bad tok-123 \n", {"tok-123"}), "fatal: bad ********");
    std::string cut = redactGitError(std::string(999, 'a') + "é", {});
    EXPECT_EQ(cut, std::string(999, 'a'));
}

TEST(GitWorkspaceText, Environment) {
    // The operator's variables reach git; the fixed ones replace theirs, and
    // those naming another repository are left out.
    test::ScopedEnv inherited("GIT_SSL_CAINFO", "/etc/ssl/internal-ca.pem");
    test::ScopedEnv home("HOME", "/home/operator");
    test::ScopedEnv prompt("GIT_TERMINAL_PROMPT", "1");
    test::ScopedEnv redirects("GIT_CONFIG_VALUE_0", "true");
    std::deque<test::ScopedEnv> elsewhere;  // never relocated: each restores its variable once
    for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
                             "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_COMMON_DIR", "GIT_NAMESPACE",
                             "GIT_CEILING_DIRECTORIES"})
        elsewhere.emplace_back(name, "/elsewhere");
    auto has = [](const GitEnvironment& e, const std::string& entry) {
        return std::find(e.env.begin(), e.env.end(), entry) != e.env.end();
    };
    std::string basic = "Authorization: Basic " + toolkit::base64StdEncode("x-access-token:tok");
    struct Case {
        const char* name;
        std::string token, provider;
        CheckedRemote remote;
        std::vector<std::string> expected;
        size_t secrets;
    } cases[] = {
        {"no token", "", "github", {}, {"GIT_CONFIG_COUNT=1"}, 0},
        {"blank token", " \t", "gitlab", {}, {"GIT_CONFIG_COUNT=1"}, 0},
        {"github", "tok", "github", {}, {"GIT_CONFIG_COUNT=2", "GIT_CONFIG_KEY_1=http.extraHeader",
                                          "GIT_CONFIG_VALUE_1=" + basic}, 2},
        {"gitlab", "tok", "gitlab", {}, {"GIT_CONFIG_VALUE_1=Authorization: Bearer tok"}, 2},
        {"gitee, token as stored", " tok ", "gitee", {}, {"GIT_CONFIG_VALUE_1=Authorization: Bearer  tok "}, 2},
        // A host name is pinned to the addresses judged public.
        {"pinned name", "", "github", {"git.example.com", 0, {"203.0.113.7", "2001:4860::8888"}},
         {"GIT_CONFIG_COUNT=2", "GIT_CONFIG_KEY_1=http.curloptResolve",
          "GIT_CONFIG_VALUE_1=git.example.com:443:203.0.113.7,[2001:4860::8888]"}, 0},
        {"pinned with token and port", "tok", "gitlab", {"git.example.com", 8443, {"203.0.113.7"}},
         {"GIT_CONFIG_COUNT=3", "GIT_CONFIG_KEY_2=http.curloptResolve",
          "GIT_CONFIG_VALUE_2=git.example.com:8443:203.0.113.7"}, 2},
        {"IP literal", "", "github", {"203.0.113.7", 443, {}}, {"GIT_CONFIG_COUNT=1"}, 0},
    };
    for (const auto& c : cases) {
        auto e = gitEnvironment(c.token, c.provider, c.remote);
        for (const auto& want : c.expected) EXPECT_TRUE(has(e, want)) << c.name << ": " << want;
        for (const char* fixed : {"GIT_TERMINAL_PROMPT=0", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_KEY_0=http.followRedirects",
                                  "GIT_CONFIG_VALUE_0=false", "HOME=/home/operator",
                                  "GIT_SSL_CAINFO=/etc/ssl/internal-ca.pem"})
            EXPECT_TRUE(has(e, fixed)) << c.name << ": " << fixed;
        for (const auto& entry : e.env) {
            std::string name = entry.substr(0, entry.find('='));
            EXPECT_EQ(std::count_if(e.env.begin(), e.env.end(), [&](const std::string& other) {
                          return other.rfind(name + "=", 0) == 0;
                      }), 1) << c.name << ": " << name;
            EXPECT_NE(entry, name + "=/elsewhere") << c.name;
        }
        EXPECT_EQ(e.secrets.size(), c.secrets) << c.name;
    }
}

// git over HTTP against a loopback fake that answers every request 404.
class GitHttpTest : public ReviewRootTest {
protected:
    // A machine's proxy would take the loopback requests elsewhere.
    test::ScopedEnv proxies_[6] = {{"http_proxy", std::nullopt},  {"HTTP_PROXY", std::nullopt},
                                   {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                                   {"all_proxy", std::nullopt},   {"ALL_PROXY", std::nullopt}};
    test::FakeUpstream fake_{[](const test::RecordedRequest&) { return test::Reply::text(404, "not found"); }};
    std::string head_ = "1234567890abcdef1234567890abcdef12345678";
};

TEST_F(GitHttpTest, AuthorisationHeaderByProvider) {
    // Traces that would print the header into the stored error.
    test::ScopedEnv trace("GIT_TRACE_CURL", "1");
    test::ScopedEnv redact("GIT_TRACE_REDACT", "0");
    test::ScopedEnv curl("GIT_CURL_VERBOSE", "1");
    std::string token = "tok-s3cret";
    std::string credential = toolkit::base64StdEncode("x-access-token:" + token);
    struct Case {
        const char* provider;
        std::string token;
        std::string header;
    } cases[] = {
        {"github", "", ""},
        {"github", token, "Basic " + credential},
        {"gitlab", token, "Bearer " + token},
        {"gitee", token, "Bearer " + token},
    };
    for (const auto& c : cases) {
        size_t before = fake_.requestCount();
        std::string error = errorOf([&] {
            workspace_.prepareDiff(llm::Context().withTimeout(60s), c.token, 524288, 200,
                                   DiffSource{fake_.url() + "/group/repo.git", c.provider, head_, ""});
        });
        EXPECT_TRUE(startsWith(error, "拉取 head 提交失败: ")) << error;
        EXPECT_EQ(error.find(token), std::string::npos) << error;
        EXPECT_EQ(error.find(credential), std::string::npos) << error;
        ASSERT_GT(fake_.requestCount(), before) << c.provider;
        auto req = fake_.requests()[before];
        EXPECT_EQ(req.path, "/group/repo.git/info/refs") << c.provider;
        EXPECT_EQ(req.header("Authorization"), c.header) << c.provider;
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(GitHttpTest, OperatorsVariablesReachGit) {
    test::ScopedEnv agent("GIT_HTTP_USER_AGENT", "operator-probe/1.0");
    test::TempDir traces;
    test::ScopedEnv trace("GIT_TRACE", traces.file("git.trace"));
    std::string error = errorOf([&] {
        workspace_.prepareDiff(llm::Context().withTimeout(60s), "", 524288, 200,
                               DiffSource{fake_.url() + "/group/repo.git", "gitlab", head_, ""});
    });
    EXPECT_TRUE(startsWith(error, "拉取 head 提交失败: ")) << error;
    ASSERT_GT(fake_.requestCount(), 0u);
    EXPECT_EQ(fake_.requests()[0].header("User-Agent"), "operator-probe/1.0");
    EXPECT_NE(test::readFile(traces.file("git.trace")).find("fetch"), std::string::npos);
}

TEST_F(GitHttpTest, RedirectIsNotFollowed) {
    test::FakeUpstream elsewhere{[](const test::RecordedRequest&) { return test::Reply::text(404, "not found"); }};
    fake_.setHandler([&](const test::RecordedRequest& req) {
        test::Reply r = test::Reply::text(302, "");
        r.headers.emplace_back("Location", elsewhere.url() + req.target);
        return r;
    });
    std::string error = errorOf([&] {
        workspace_.prepareDiff(llm::Context().withTimeout(60s), "tok", 524288, 200,
                               DiffSource{fake_.url() + "/repo.git", "gitlab", head_, ""});
    });
    EXPECT_TRUE(startsWith(error, "拉取 head 提交失败: ")) << error;
    EXPECT_GE(fake_.requestCount(), 1u);
    EXPECT_EQ(elsewhere.requestCount(), 0u);
}

TEST_F(GitHttpTest, NameIsPinnedToTheCheckedAddress) {
    // "rebind.test" resolves nowhere; git reaches the fake only through the pin.
    GitWorkspace pinned([&](const llm::Context&, const std::string&) {
        return CheckedRemote{"rebind.test", fake_.port(), {"127.0.0.1"}};
    });
    std::string url = "http://rebind.test:" + std::to_string(fake_.port()) + "/repo.git";
    errorOf([&] { pinned.prepareDiff(llm::Context().withTimeout(60s), "", 524288, 200, DiffSource{url, "github", head_, ""}); });
    ASSERT_GE(fake_.requestCount(), 1u);
    EXPECT_EQ(fake_.last().header("Host"), "rebind.test:" + std::to_string(fake_.port()));
}

TEST_F(GitHttpTest, DeadlineKillsGitAndItsHelpers) {
    // Headers, then nothing: git would wait for the rest indefinitely.
    fake_.setHandler([](const test::RecordedRequest&) {
        test::Reply r;
        r.streamed = true;
        r.headers.emplace_back("Content-Type", "application/x-git-upload-pack-advertisement");
        r.hang = 120s;
        return r;
    });
    auto started = std::chrono::steady_clock::now();
    // Room for the local steps before the fetch on a loaded machine: the
    // deadline must strike while the fetch hangs.
    std::string error = errorOf([&] {
        workspace_.prepareDiff(llm::Context().withTimeout(5s), "", 524288, 200,
                               DiffSource{fake_.url() + "/repo.git", "github", head_, ""});
    });
    EXPECT_EQ(error, "拉取 head 提交失败: context deadline exceeded");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // not git's own give-up
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    // No git or remote helper still talks to the fake.
    std::string port = ":" + std::to_string(fake_.port()) + "/";
    std::vector<std::string> alive;
    test::eventually([&] {
        alive.clear();
        for (const auto& p : fs::directory_iterator("/proc")) {
            std::string cmd = test::readFile(p.path().string() + "/cmdline");
            std::string stat = test::readFile(p.path().string() + "/stat");
            size_t close = stat.rfind(')');
            bool zombie = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
            if (!zombie && cmd.find(port) != std::string::npos) alive.push_back(cmd);
        }
        return alive.empty();
    }, 2s);
    EXPECT_EQ(alive, std::vector<std::string>{});
}

// Not a test: the time of prepareDiff over file:// for hand-run comparisons
// (see bench/README.md).
//   build/dorvex_tests --gtest_also_run_disabled_tests --gtest_filter='GitWorkspaceBench.*'
// DORVEX_BENCH_RUNS (default 20) runs per case.
TEST(GitWorkspaceBench, DISABLED_PrepareDiff) {
    const char* runsEnv = std::getenv("DORVEX_BENCH_RUNS");
    int runs = runsEnv ? std::max(1, std::atoi(runsEnv)) : 20;
    test::TempDir tmp;
    Repo repo(tmp.file("work"), tmp.path().string());
    std::string base = repo.commit({{"README", "bench\n"}});
    auto filesOf = [](int n, int lines) {
        std::map<std::string, std::string> files;
        for (int i = 0; i < n; ++i) {
            std::string text;
            for (int l = 0; l < lines; ++l) text += "line " + std::to_string(l) + " of file " + std::to_string(i) + "\n";
            files["src/f" + std::to_string(i) + ".txt"] = text;
        }
        return files;
    };
    struct Case {
        const char* name;
        std::string head;
    } cases[] = {
        {"10 files", (repo.detach(base), repo.commit(filesOf(10, 20)))},
        {"200 files", (repo.detach(base), repo.commit(filesOf(200, 20)))},
        {"500 KB patch", (repo.detach(base), repo.commit(filesOf(1, 23000)))},
    };
    auto saved = config::get();
    auto next = saved ? std::make_shared<config::Server>(*saved) : std::make_shared<config::Server>();
    next->codeReview.workspaceRoot = tmp.file("workspaces");
    config::publish(next);
    GitWorkspace workspace(acceptAll);
    for (const auto& c : cases) {
        std::vector<double> ms;
        size_t bytes = 0;
        for (int i = 0; i < runs; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            auto d = workspace.prepareDiff(llm::Context().withTimeout(120s), "", 524288, 200,
                                           DiffSource{repo.url(), "github", c.head, base});
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            bytes = d.diff.size();
        }
        std::sort(ms.begin(), ms.end());
        double mean = 0;
        for (double m : ms) mean += m / static_cast<double>(ms.size());
        std::printf("%-14s diff %7zu bytes  runs %3d  min %7.1f ms  median %7.1f ms  mean %7.1f ms\n", c.name, bytes,
                    runs, ms.front(), ms[ms.size() / 2], mean);
    }
    config::publish(saved);
}
