#pragma once
// The diff of a review event, collected with the `git` program in a fresh
// temporary workspace: only the two commits are fetched, shallowly, from the
// project's repository with its token, and git is asked for the patch, the
// line counts and the file names.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/apps/code-review/service/url_policy.h"
#include "llm/context.h"

namespace dv::review {

// 7 to 64 hexadecimal digits (either case) after trimming, not all "0".
bool validGitObjectID(std::string_view text);

// Lines (split at "\n") that are not blank after trimming.
int64_t nonEmptyLineCount(std::string_view text);
// Sums of the first and second fields of `git --numstat` lines; a binary
// file's "-" counts nothing.
std::pair<int64_t, int64_t> parseNumstat(std::string_view text);

// `code-review.workspace-root` trimmed and lexically cleaned; empty when blank.
std::string globalWorkspaceRoot();

// The environment of every git run of one review: the fixed variables and
// configuration pairs, then this process's own environment (an operator's
// GIT_SSL_CAINFO, GIT_HTTP_USER_AGENT or GIT_TRACE reach git) less the
// variables of the same names and those that would point git at another
// repository than the workspace. The token is handed to git only here, and
// masked wherever git's stderr (a trace among it) becomes an error text.
struct GitEnvironment {
    std::vector<std::string> env;      // "NAME=value"
    std::vector<std::string> secrets;  // masked in error texts: the token and its Basic credential
};
// `remote` pins a host name to the addresses judged public, so git makes no
// second lookup that could answer differently.
GitEnvironment gitEnvironment(const std::string& token, const std::string& provider, const CheckedRemote& remote);

// Git's trimmed stderr, or else the process's own error, with the secrets
// masked, as valid UTF-8 of at most 1000 bytes.
std::string redactGitError(std::string_view text, const std::vector<std::string>& secrets);

// Runs git with `args` in `dir`; killed when `ctx` ends. Returns its standard
// output (at most `maxStdout` bytes kept); throws dv::Error with
// redactGitError's text on failure.
std::string runGit(const llm::Context& ctx, const std::string& dir, const std::vector<std::string>& args,
                   const GitEnvironment& env, size_t maxStdout = SIZE_MAX);

// What a diff is taken of: the project's repository address and provider, the
// task's head and base commits, all as stored.
struct DiffSource {
    std::string repositoryUrl;
    std::string provider;
    std::string headSha;
    std::string baseSha;
};

struct DiffResult {
    std::string diff;  // valid UTF-8
    int64_t changedFiles = 0;
    int64_t additions = 0;
    int64_t deletions = 0;
    bool truncated = false;
};

// Judges a repository address before anything is fetched; throws dv::Error
// with the policy's message.
using RemoteCheck = std::function<CheckedRemote(const llm::Context&, const std::string&)>;

class GitWorkspace {
public:
    GitWorkspace() : check_(validateRepositoryRemote) {}
    // For tests, which fetch from file:// and loopback remotes.
    explicit GitWorkspace(RemoteCheck check) : check_(std::move(check)) {}

    // The diff of `source` under the deadline of `ctx`, which covers the
    // address resolution and every git run. The limits are positive when they
    // apply. The review's directory is removed whatever the outcome.
    DiffResult prepareDiff(const llm::Context& ctx, const std::string& token, int64_t maxDiffBytes,
                           int64_t maxChangedFiles, const DiffSource& source) const;

    // The same for a project and a task record.
    template <class Project, class Task>
    DiffResult prepareDiff(const llm::Context& ctx, const std::string& token, int64_t maxDiffBytes,
                           int64_t maxChangedFiles, const Project& project, const Task& task) const {
        return prepareDiff(ctx, token, maxDiffBytes, maxChangedFiles,
                           DiffSource{project.RepositoryURL, project.Provider, task.HeadSHA, task.BaseSHA});
    }

private:
    RemoteCheck check_;
};

}  // namespace dv::review
