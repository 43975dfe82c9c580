/*
 * Turns a head and a base commit into a size-limited patch with line and file counts by running
 * git in a throwaway directory. The remote address is checked first, and the addresses found go
 * into the environment that every later git run shares, along with the token. Git then fetches the
 * head and, if given, the base; without a usable base the head's parent stands in, and without a
 * parent the head is shown by itself. Failures surface as errors whose text has been masked, and
 * the directory is removed on the way out.
 */
#include "app/apps/code-review/service/git_workspace.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <optional>
#include <set>
#include <tuple>
#include <sys/stat.h>
#include <unistd.h>

#include "app/ai/service/relay/gateway_usage.h"
#include "app/ai/service/vault.h"
#include "config/config.h"
#include "core/error.h"
#include "toolkit/base64.h"
#include "toolkit/fs.h"
#include "toolkit/process.h"
#include "toolkit/strings.h"

extern char** environ;

namespace dv::review {
namespace fs = std::filesystem;
namespace {

constexpr int64_t kMaxGitErrorBytes = 1000;

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The whole field has to be a number. A "-" fails at once, and "12x" fails because parsing stops
// early, though it may leave 12 in out, so callers use out only on true.
bool parseDecimal(std::string_view field, int64_t& out) {
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), out);
    return ec == std::errc() && end == field.data() + field.size();
}

bool isFieldSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Like `mkdir -p` with mode 0700 for what it creates; directories that
// already exist (the system's temporary directory) keep their mode.
void makeWorkspaceRoot(const std::string& root) {
    // Grows the path one part at a time: "/a/b" tries "/a", then "/a/b".
    fs::path done;
    for (const auto& part : fs::path(root)) {
        done /= part;
        if (part.empty() || part == "/" || part == "." || part == "..") continue;
        if (::mkdir(done.c_str(), 0700) == 0) continue;
        // Saved now because the stat call below can overwrite errno.
        int err = errno;
        struct stat st{};
        // stat follows symbolic links, so a link to a directory is accepted as an existing part.
        if (err == EEXIST && ::stat(done.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        throw Error("mkdir " + done.string() + ": " + (err == EEXIST ? std::string("not a directory") : toolkit::errnoText(err)));
    }
}

// Removes the review's directory on every way out of prepareDiff.
struct RemoveOnExit {
    std::string dir;
    ~RemoveOnExit() {
        // The error code overload reports a failed removal without throwing, which matters in a
        // destructor that may run while another exception unwinds.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// GitHub gets Basic credentials with a fixed user name, other providers a Bearer token. A blank
// token gives an empty string, which the caller takes as no header at all.
std::string authorizationHeader(const std::string& token, const std::string& provider) {
    if (toolkit::trimSpace(token).empty()) return {};
    if (provider == "github") return "Authorization: Basic " + toolkit::base64StdEncode("x-access-token:" + token);
    return "Authorization: Bearer " + token;
}

// curl's resolve entry "<host>:<port>:<addr>[,<addr>...]", IPv6 in brackets.
std::string resolvePin(const CheckedRemote& remote) {
    // A port of zero or less means 443: host "h" with port 0 and addresses "a" and "b" gives
    // "h:443:a,b".
    std::string pin = remote.host + ":" + std::to_string(remote.port > 0 ? remote.port : 443) + ":";
    for (size_t i = 0; i < remote.addresses.size(); ++i) {
        const auto& a = remote.addresses[i];
        if (i) pin += ",";
        pin += a.find(':') != std::string::npos ? "[" + a + "]" : a;
    }
    return pin;
}

// Variables that would point git at another repository, index, object store
// or namespace than the review's own workspace.
bool pointsElsewhere(std::string_view name) {
    static constexpr std::string_view kNames[] = {"GIT_DIR",
                                                  "GIT_WORK_TREE",
                                                  "GIT_INDEX_FILE",
                                                  "GIT_OBJECT_DIRECTORY",
                                                  "GIT_ALTERNATE_OBJECT_DIRECTORIES",
                                                  "GIT_COMMON_DIR",
                                                  "GIT_NAMESPACE",
                                                  "GIT_CEILING_DIRECTORIES"};
    return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

}  // namespace

// Push events name a missing side, such as the base of a new branch, with an all-zero ID. Refusing
// it here sends prepareDiff to the head's parent instead. "000000a" passes, "0000000" does not.
bool validGitObjectID(std::string_view text) {
    text = toolkit::trimSpace(text);
    if (text.size() < 7 || text.size() > 64) return false;
    bool allZero = true;
    for (char c : text) {
        if (!isHexDigit(c)) return false;
        if (c != '0') allZero = false;
    }
    return !allZero;
}

int64_t nonEmptyLineCount(std::string_view text) {
    int64_t count = 0;
    for (auto line : toolkit::splitOn(text, '\n'))
        if (!toolkit::trimSpace(line).empty()) ++count;
    return count;
}

// The line "3 1 a.cpp", tab-separated, adds 3 and 1; a binary file's "- - logo.png" adds nothing.
std::pair<int64_t, int64_t> parseNumstat(std::string_view text) {
    int64_t additions = 0, deletions = 0;
    for (auto line : toolkit::splitOn(text, '\n')) {
        std::vector<std::string_view> fields;
        size_t i = 0;
        // Stops after two fields, so spaces or digits in a file name are never read as counts.
        while (i < line.size() && fields.size() < 2) {
            while (i < line.size() && isFieldSpace(line[i])) ++i;
            size_t start = i;
            while (i < line.size() && !isFieldSpace(line[i])) ++i;
            if (i > start) fields.push_back(line.substr(start, i - start));
        }
        if (fields.size() < 2) continue;
        int64_t n = 0;
        if (parseDecimal(fields[0], n)) additions += n;
        if (parseDecimal(fields[1], n)) deletions += n;
    }
    return {additions, deletions};
}

// Empty also when no configuration is loaded; prepareDiff then uses the system's temporary
// directory.
std::string globalWorkspaceRoot() {
    auto cfg = config::get();
    if (!cfg) return {};
    auto root = toolkit::trimSpace(cfg->codeReview.workspaceRoot);
    if (root.empty()) return {};
    // Works on the text alone, without touching the disk. "/var/x/../y/" becomes "/var/y/", and
    // the loop below drops the last slash but leaves a bare "/" whole.
    std::string clean = fs::path(root).lexically_normal().string();
    while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    return clean;
}

// Configuration travels in environment variables, which keeps the token out of git's argument list
// and out of the workspace's config file.
GitEnvironment gitEnvironment(const std::string& token, const std::string& provider, const CheckedRemote& remote) {
    GitEnvironment out;
    // A redirect could lead git to a host that the address check never judged.
    std::vector<std::pair<std::string, std::string>> pairs = {{"http.followRedirects", "false"}};
    if (std::string header = authorizationHeader(token, provider); !header.empty()) {
        pairs.emplace_back("http.extraHeader", header);
        // Both forms are masked, since the encoded credential does not contain the token as plain
        // text.
        out.secrets.push_back(token);
        out.secrets.push_back(toolkit::base64StdEncode("x-access-token:" + token));
    }
    if (!remote.host.empty() && !remote.addresses.empty()) pairs.emplace_back("http.curloptResolve", resolvePin(remote));

    // Git fails at once when credentials are refused instead of waiting for someone to type them.
    out.env.emplace_back("GIT_TERMINAL_PROMPT=0");
    out.env.emplace_back("GIT_CONFIG_NOSYSTEM=1");
    // Git reads pairs 0 to count minus one, so the count must match the loop below. With a token
    // and pinned addresses it is 3; with neither it is 1.
    out.env.push_back("GIT_CONFIG_COUNT=" + std::to_string(pairs.size()));
    for (size_t i = 0; i < pairs.size(); ++i) {
        out.env.push_back("GIT_CONFIG_KEY_" + std::to_string(i) + "=" + pairs[i].first);
        out.env.push_back("GIT_CONFIG_VALUE_" + std::to_string(i) + "=" + pairs[i].second);
    }
    // The fixed variables come first and an inherited one of the same name
    // is left out, so the fixed value is the only one git can see.
    std::set<std::string, std::less<>> fixed;
    for (const auto& entry : out.env) fixed.insert(entry.substr(0, entry.find('=')));
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        if (!fixed.count(name) && !pointsElsewhere(name)) out.env.emplace_back(entry);
    }
    return out;
}

// Masking comes before the cut. Cut first, and a secret split at the limit would leave a piece
// that no longer matches the mask.
std::string redactGitError(std::string_view text, const std::vector<std::string>& secrets) {
    return ai::truncateUTF8(ai::redactSensitiveText(toolkit::trimSpace(text), secrets), kMaxGitErrorBytes);
}

std::string runGit(const llm::Context& ctx, const std::string& dir, const std::vector<std::string>& args,
                   const GitEnvironment& env, size_t maxStdout) {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    toolkit::ProcessCaps caps;
    caps.maxStdout = maxStdout;
    auto run = toolkit::runProcess(argv, dir, env.env, ctx, caps);
    if (run.ok()) return std::move(run.out);
    // A run that never started or outlived its deadline says so, whatever
    // git had written by then.
    bool ownError = !run.startError.empty() || run.contextEnded || toolkit::trimSpace(run.err).empty();
    throw Error(redactGitError(ownError ? run.errorText() : run.err, env.secrets));
}

// Failure of the init, remote, head fetch, checkout or patch step ends the review with an error.
// Failure of the base fetch, the parent lookup or the counts is tolerated.
DiffResult GitWorkspace::prepareDiff(const llm::Context& ctx, const std::string& token, int64_t maxDiffBytes,
                                     int64_t maxChangedFiles, const DiffSource& source) const {
    std::string root = globalWorkspaceRoot();
    if (root.empty()) {
        std::error_code ec;
        root = fs::temp_directory_path(ec).string();
        if (ec) root = "/tmp";
    }
    makeWorkspaceRoot(root);
    // mkdtemp replaces the X's in place with a unique suffix, so this string holds the real path
    // afterwards.
    std::string name = root + "/dorvex-review-XXXXXX";
    if (!::mkdtemp(name.data())) throw Error("mkdtemp " + name + ": " + toolkit::errnoText(errno));
    // Declared before the address check, so a refused address also leaves no directory behind.
    RemoveOnExit workspace{name};
    const std::string& dir = workspace.dir;

    // Must precede the first git run: it may throw, and its addresses go into the environment
    // built next.
    CheckedRemote remote = check_(ctx, source.repositoryUrl);
    GitEnvironment env = gitEnvironment(token, source.provider, remote);
    auto git = [&](const std::vector<std::string>& args, size_t cap = SIZE_MAX) {
        return runGit(ctx, dir, args, env, cap);
    };
    auto gitOrNothing = [&](const std::vector<std::string>& args) -> std::optional<std::string> {
        try {
            return git(args);
        } catch (const Error&) {  // these steps' failures leave the result as it was
            return std::nullopt;
        }
    };
    const std::string& head = source.headSha;
    std::string base = source.baseSha;

    git({"init", "--quiet"});
    git({"remote", "add", "origin", source.repositoryUrl});
    try {
        // A depth of 100 also brings the head's parent, which the rev-parse below needs when there
        // is no base.
        git({"fetch", "--quiet", "--no-tags", "--force", "--depth=100", "origin", head});
    } catch (const Error& e) {
        throw Error(std::string("拉取 head 提交失败: ") + e.what());
    }
    // A failed base fetch is not final, because the head's fetched history may already contain the
    // base. If it does not, the patch step fails.
    if (validGitObjectID(base)) gitOrNothing({"fetch", "--quiet", "--no-tags", "--force", "--depth=100", "origin", base});
    git({"checkout", "--quiet", "--detach", head});
    if (!validGitObjectID(base))
        if (auto parent = gitOrNothing({"rev-parse", head + "^"})) base = std::string(toolkit::trimSpace(*parent));

    // Still false after the parent lookup when the head is a root commit, for example; "show" then
    // lists its whole content as added.
    bool againstBase = validGitObjectID(base);
    // For "--numstat" with base b and head h this gives "diff --numstat b h --", or "show
    // --format= --numstat h --" without a base. The empty format drops the commit message, so both
    // outputs parse alike. The closing "--" stops git from taking a commit for a file name.
    auto command = [&](std::vector<std::string> options) {
        std::vector<std::string> args = againstBase ? std::vector<std::string>{"diff"}
                                                    : std::vector<std::string>{"show", "--format="};
        args.insert(args.end(), options.begin(), options.end());
        if (againstBase) args.push_back(base);
        args.push_back(head);
        args.push_back("--");
        return args;
    };
    // One byte past the limit tells a cut diff from one that fits, without
    // holding a generated multi-gigabyte patch in memory.
    size_t cap = maxDiffBytes > 0 ? static_cast<size_t>(maxDiffBytes) + 1 : SIZE_MAX;
    std::string patch;
    try {
        // Forty lines of context surround each change, and external diff programs are kept out so
        // the output stays a plain patch.
        patch = git(command({"--no-ext-diff", "--unified=40"}), cap);
    } catch (const Error& e) {
        throw Error(std::string("生成代码差异失败: ") + e.what());
    }
    // A failure here yields empty text and so zero counts, without losing the patch.
    std::string numstat = gitOrNothing(command({"--numstat"})).value_or("");
    std::string names = gitOrNothing(command({"--name-only"})).value_or("");

    DiffResult result;
    result.changedFiles = nonEmptyLineCount(names);
    std::tie(result.additions, result.deletions) = parseNumstat(numstat);
    // Too many files is an error, whereas too many bytes only shortens the diff. A limit of zero
    // turns this check off.
    if (maxChangedFiles > 0 && result.changedFiles > maxChangedFiles)
        throw Error("变更文件数 " + std::to_string(result.changedFiles) + " 超过限制 " + std::to_string(maxChangedFiles));

    // The model request's JSON encoder takes valid UTF-8 only: a Latin-1 file
    // or raw bytes in the patch become U+FFFD before any cut.
    result.diff = ai::truncateUTF8(patch, INT64_MAX);
    // Measured after the UTF-8 repair, because U+FFFD takes three bytes and can lengthen the text.
    // With a limit of 1000, a plain ASCII patch of 5000 bytes arrives as 1001, is cut to 1000 and
    // is marked truncated.
    if (maxDiffBytes > 0 && static_cast<int64_t>(result.diff.size()) > maxDiffBytes) {
        result.diff = ai::truncateUTF8(result.diff, maxDiffBytes);
        result.truncated = true;
    }
    return result;
}

}  // namespace dv::review
