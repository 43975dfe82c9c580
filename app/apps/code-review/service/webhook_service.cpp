/*
 * Authenticates a hosting service's call, reduces its payload to one WebhookEvent and stores that
 * as a review task. Handle drives the path: project lookup by key, secret decryption,
 * verifyWebhook over the raw body, parseWebhook, then the task repository and the runner. The
 * GitHub and GitLab parsers read through Payload, which turns any malformed field into one fixed
 * error. A call ends as ignored, as a duplicate of an existing task, as a new queued task, or as a
 * thrown error. Verification has to come before parsing, so that no field of an unverified body is
 * acted on.
 */
#include "app/apps/code-review/service/webhook_service.h"

#include "app/ai/service/strict_json.h"
#include "toolkit/strings.h"
#include "core/db/db.h"
#include "core/error.h"
#include "toolkit/crypto.h"
#include "toolkit/time.h"

namespace dv::review {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kBadJSON = "WebHook JSON 无效";
constexpr const char* kNoProject = "评审项目不存在或已禁用";
constexpr const char* kBadHead = "WebHook 缺少有效 head SHA";

// Reads the payload fields the intake uses. Keys match without regard to
// letter case; null counts as absent; a value of the wrong type makes the
// payload invalid.
class Payload {
public:
    explicit Payload(std::string_view body) {
        try {
            // Whatever the decoder throws is replaced by the one fixed message, so parser details
            // do not reach the caller.
            root_ = ai::decodeStrictJSON(body);
        } catch (const std::exception&) {
            throw Error(kBadJSON);
        }
        // An array or a bare number is valid JSON too, but the path lookup needs an object to
        // start from.
        if (!root_.is_object()) throw Error(kBadJSON);
    }
    // "a.b.c": nested objects; absent anywhere gives "".
    std::string text(std::string_view path) const {
        const Json* v = at(path);
        if (!v) return {};
        if (!v->is_string()) throw Error(kBadJSON);
        return v->get<std::string>();
    }
    // Absent gives 0. A number written with a fraction, such as 7.0, is a float to the JSON
    // library and is refused, even though its value is whole.
    int64_t integer(std::string_view path) const {
        const Json* v = at(path);
        if (!v) return 0;
        if (!v->is_number_integer() && !v->is_number_unsigned()) throw Error(kBadJSON);
        return v->get<int64_t>();
    }
    bool boolean(std::string_view path) const {
        const Json* v = at(path);
        if (!v) return false;
        if (!v->is_boolean()) throw Error(kBadJSON);
        return v->get<bool>();
    }

private:
    // Follows the path one key at a time: "sender.login" looks up "sender", then "login" inside
    // it. {"sender": null} gives nullptr, while {"sender": "x"} throws, because a string cannot be
    // descended into. The result points into root_ and is valid only as long as this Payload.
    const Json* at(std::string_view path) const {
        const Json* cur = &root_;
        while (true) {
            size_t dot = path.find('.');
            // For the last key dot is npos, and substr then takes the whole rest of the path, so
            // the final step needs no separate case.
            std::string_view key = path.substr(0, dot);
            if (!cur->is_object()) throw Error(kBadJSON);
            cur = ai::findField(*cur, key);
            if (!cur || cur->is_null()) return nullptr;
            if (dot == std::string_view::npos) return cur;
            path.remove_prefix(dot + 1);
        }
    }
    Json root_;
};

std::string headerTrim(const http::Context& r, std::string_view name) { return std::string(toolkit::trimSpace(r.header(name))); }

// Both values are trimmed before the test, so a first header holding only blanks falls through to
// the second.
std::string firstHeader(const http::Context& r, std::string_view a, std::string_view b) {
    std::string v = headerTrim(r, a);
    return v.empty() ? headerTrim(r, b) : v;
}

// The list joins the spellings of several hosts, such as "open" and "opened". Another action,
// "closed" for one, or an empty one makes the parsers ignore the event.
bool allowedPullRequestAction(std::string_view action) {
    std::string a = toolkit::asciiLower(action);
    for (const char* ok : {"open", "opened", "reopen", "reopened", "update", "synchronize"})
        if (a == ok) return true;
    return false;
}

// Hexadecimal into bytes; nothing for an odd length or a non-hex digit.
std::optional<std::string> decodeHex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The first digit is the high half of the byte: "4f" gives 4 << 4 | 15, which is 79.
        out.push_back(static_cast<char>(hi << 4 | lo));
    }
    return out;
}

// The event stays empty here, so callers must test the ignored flag before they read it.
ParsedWebhook ignoredEvent() { return ParsedWebhook{true, {}}; }

}  // namespace

bool branchAllowed(std::string_view pattern, std::string_view ref) {
    if (toolkit::trimSpace(pattern).empty()) return true;
    std::string_view shortName = ref;
    if (shortName.substr(0, 11) == "refs/heads/") shortName.remove_prefix(11);
    for (std::string_view item : toolkit::splitOn(pattern, ',')) {
        item = toolkit::trimSpace(item);
        if (item == "*" || item == shortName || item == ref) return true;
        // A star counts as a wildcard only at the end of an item; elsewhere it is compared as an
        // ordinary character.
        if (!item.empty() && item.back() == '*') {
            std::string_view stem = item.substr(0, item.size() - 1);
            if (shortName.substr(0, stem.size()) == stem) return true;
        }
    }
    return false;
}

void verifyWebhook(std::string_view provider, std::string_view secret, const http::Context& request,
                   std::string_view body) {
    // Refused before any comparison, whichever the provider: a signature keyed with a blank secret
    // could be computed by anyone.
    if (toolkit::trimSpace(secret).empty()) throw Error("项目未配置 WebHook Secret");
    // GitLab sends the secret itself instead of a signature, so this branch compares the header
    // and does not look at the body.
    if (provider == kProviderGitLab) {
        if (!toolkit::constantTimeEqual(request.header("X-Gitlab-Token"), secret))
            throw Error("WebHook Token 校验失败");
        return;
    }
    if (provider != kProviderGitHub && provider != kProviderGitee) throw Error("不支持的 Git provider");
    std::string signature = headerTrim(request, "X-Hub-Signature-256");
    // Without the signature header, X-Gitee-Token may hold either the plain secret, accepted at
    // once, or a "sha256=" signature, which goes on to the checks below.
    if (signature.empty()) {
        std::string token = headerTrim(request, "X-Gitee-Token");
        if (!token.empty() && toolkit::constantTimeEqual(token, secret)) return;
        signature = token;
    }
    // The prefix is 7 characters, so a length of 7 or less leaves no digits to check. A token that
    // did not equal the secret also ends here unless it carries the prefix.
    if (signature.size() <= 7 || signature.compare(0, 7, "sha256=") != 0) throw Error("WebHook 签名缺失");
    auto given = decodeHex(std::string_view(signature).substr(7));
    if (!given) throw Error("WebHook 签名格式无效");
    // The HMAC covers the body exactly as received; parsing and writing it out again first would
    // change the bytes and break the match. Comparing decoded bytes makes the letter case of the
    // hex digits irrelevant.
    if (!toolkit::constantTimeEqual(toolkit::hmacSha256(secret, body), *given)) throw Error("WebHook 签名校验失败");
}

ParsedWebhook parseGitHubWebhook(const http::Context& request, std::string_view body, const Project& project) {
    std::string event = toolkit::asciiLower(firstHeader(request, "X-GitHub-Event", "X-Gitee-Event"));
    std::string delivery = firstHeader(request, "X-GitHub-Delivery", "X-Gitee-Delivery");
    Payload p(body);
    // Every field is read up front, so a field of the wrong type fails the
    // call whichever event it is.
    std::string before = p.text("before"), after = p.text("after"), ref = p.text("ref");
    bool deleted = p.boolean("deleted");
    std::string senderLogin = p.text("sender.login"), pusherName = p.text("pusher.name");
    std::string fullName = p.text("repository.full_name"), name = p.text("repository.name");
    std::string cloneURL = p.text("repository.clone_url");
    std::string prTitle = p.text("pull_request.title"), prUser = p.text("pull_request.user.login");
    std::string prBase = p.text("pull_request.base.sha"), prRef = p.text("pull_request.head.ref");
    std::string prHead = p.text("pull_request.head.sha"), action = p.text("action");
    int64_t number = p.integer("number");

    WebhookEvent e;
    e.RepositoryName = fullName.empty() ? name : fullName;
    e.RepositoryURL = cloneURL.empty() ? project.RepositoryURL : cloneURL;
    if (event == "push" || event == "push hook") {
        // These filters run before the SHA check, so a push the project does not want is ignored,
        // not refused, even when its head is malformed. A deleted branch has no head left to
        // review.
        if (!project.PushEnabled || deleted || !branchAllowed(project.BranchPattern, ref)) return ignoredEvent();
        // Without a delivery ID the key is built from the head, so the same push sent again gets
        // the same key.
        e.EventKey = delivery.empty() ? "push:" + after : delivery;
        if (!validGitObjectID(after)) throw Error(kBadHead);
        e.EventType = kEventPush;
        e.Ref = ref;
        e.BaseSHA = before;
        e.HeadSHA = after;
        e.Author = pusherName.empty() ? senderLogin : pusherName;
        e.Title = "Push " + ref;
        return {false, e};
    }
    if (event == "pull_request" || event == "merge_request" || event == "pull request hook") {
        // BranchPattern is not consulted here; it filters pushes only.
        if (!project.PullRequestEnabled || !allowedPullRequestAction(action)) return ignoredEvent();
        // Number 12 without a delivery ID gives "pr:12:" followed by the head SHA, so a new head
        // on the same pull request gets a new key.
        e.EventKey = delivery.empty() ? "pr:" + std::to_string(number) + ":" + prHead : delivery;
        if (!validGitObjectID(prHead)) throw Error(kBadHead);
        e.EventType = kEventPullRequest;
        e.Ref = prRef;
        e.BaseSHA = prBase;
        e.HeadSHA = prHead;
        e.Author = prUser;
        e.Title = prTitle;
        return {false, e};
    }
    // Other events, such as GitHub's ping, are answered as ignored instead of failing the call.
    return ignoredEvent();
}

ParsedWebhook parseGitLabWebhook(const http::Context& request, std::string_view body, const Project& project) {
    std::string event = toolkit::asciiLower(headerTrim(request, "X-Gitlab-Event"));
    std::string delivery = headerTrim(request, "X-Gitlab-Event-UUID");
    Payload p(body);
    std::string before = p.text("before"), after = p.text("after"), ref = p.text("ref");
    std::string userName = p.text("user_name");
    std::string path = p.text("project.path_with_namespace"), httpURL = p.text("project.git_http_url");
    std::string kind = p.text("object_kind");
    int64_t iid = p.integer("object_attributes.iid");
    std::string title = p.text("object_attributes.title"), action = p.text("object_attributes.action");
    std::string source = p.text("object_attributes.source_branch");
    std::string diffHead = p.text("object_attributes.diff_refs.head_sha");
    std::string lastCommit = p.text("object_attributes.last_commit.id");
    std::string lastCommitSha = p.text("object_attributes.last_commit_sha");
    std::string diffBase = p.text("object_attributes.diff_refs.base_sha");
    std::string username = p.text("user.username"), fullName = p.text("user.name");

    WebhookEvent e;
    e.RepositoryName = path;
    e.RepositoryURL = httpURL.empty() ? project.RepositoryURL : httpURL;
    // A substring test, so "tag push hook" enters here as well, and its "refs/tags/..." ref must
    // then pass the branch pattern. object_kind decides when the header does not.
    if (event.find("push") != std::string::npos || kind == "push") {
        if (!project.PushEnabled || !branchAllowed(project.BranchPattern, ref)) return ignoredEvent();
        e.EventKey = delivery.empty() ? "push:" + after : delivery;
        if (!validGitObjectID(after)) throw Error(kBadHead);
        e.EventType = kEventPush;
        e.Ref = ref;
        e.BaseSHA = before;
        e.HeadSHA = after;
        e.Author = userName;
        e.Title = "Push " + ref;
        return {false, e};
    }
    if (event.find("merge request") != std::string::npos || kind == "merge_request") {
        if (!project.PullRequestEnabled || !allowedPullRequestAction(action)) return ignoredEvent();
        // The first non-empty of three places wins, with the diff's own head preferred. If all are
        // empty, head stays empty and goes to the ID check as such.
        std::string head = !diffHead.empty() ? diffHead : !lastCommit.empty() ? lastCommit : lastCommitSha;
        e.EventKey = delivery.empty() ? "mr:" + std::to_string(iid) + ":" + head : delivery;
        if (!validGitObjectID(head)) throw Error(kBadHead);
        e.EventType = kEventPullRequest;
        e.Ref = source;
        e.BaseSHA = diffBase;
        e.HeadSHA = head;
        e.Author = username.empty() ? fullName : username;
        e.Title = title;
        return {false, e};
    }
    return ignoredEvent();
}

// Every provider but GitLab takes the GitHub parser, so unsupported ones must be refused
// beforehand, as verifyWebhook does within Handle.
ParsedWebhook parseWebhook(const http::Context& request, std::string_view body, const Project& project) {
    if (project.Provider == kProviderGitLab) return parseGitLabWebhook(request, body, project);
    return parseGitHubWebhook(request, body, project);
}

WebhookAccepted WebhookService::Handle(std::string_view projectKey, const http::Context& request) {
    std::optional<Project> project;
    try {
        project = projects_->FindEnabledByWebhookKey(toolkit::trimSpace(projectKey));
    } catch (const std::exception&) {
        // Every failure of this read, an outage too, answers as an unknown
        // key: a public caller learns nothing about the server's state.
    }
    if (!project) throw Error(kNoProject);
    // The service may be built without a vault; a new AES one then lives just for this expression.
    std::string secret = (vault_ ? vault_ : ai::newAESCredentialVault())->Decrypt(project->WebhookSecret);
    // One copy serves both steps, so the bytes that were verified are the bytes that get parsed.
    const std::string body = request.body();
    verifyWebhook(project->Provider, secret, request, body);
    ParsedWebhook parsed = parseWebhook(request, body, *project);
    // An ignored event stores nothing, hence the empty task ID in the answer.
    if (parsed.ignored) return WebhookAccepted{"", std::string(kTaskIgnored), false};
    const WebhookEvent& e = parsed.event;

    Task task;
    task.CreatedBy = "git-webhook";
    task.CreatedAt = toolkit::getNowUnixMilli();
    task.ProjectID = project->ID;
    task.EventKey = e.EventKey;
    task.EventType = e.EventType;
    task.RepositoryName = e.RepositoryName;
    task.RepositoryURL = e.RepositoryURL;
    task.Ref = e.Ref;
    task.BaseSHA = e.BaseSHA;
    task.HeadSHA = e.HeadSHA;
    task.Author = e.Author;
    task.Title = e.Title;
    task.Provider = project->Provider;
    task.Status = kTaskQueued;
    // Delivery headers are not signed: a captured body resent under a fresh
    // delivery ID must not bill a second review of the same change. A live,
    // pending or finished task of the same change answers as the duplicate;
    // after a failed or ignored one, a redelivery still gets a task.
    task.ID = db::GetId();
    TaskRepository::Intake intake;
    try {
        intake = tasks_->CreateUnlessSameChange(task);
    } catch (const std::exception&) {
        // The create may have failed because a task with this event key already exists, for
        // instance from the same delivery handled at the same moment. If one is found it answers
        // as the duplicate; otherwise the original exception goes on.
        auto existing = tasks_->FindByEventKey(project->ID, e.EventKey);
        if (!existing) throw;
        return WebhookAccepted{std::to_string(existing->ID), existing->Status, true};
    }
    // Deleted or disabled since it was read: as if that had come first.
    if (!intake.projectEnabled) throw Error(kNoProject);
    if (intake.same) return WebhookAccepted{std::to_string(intake.same->ID), intake.same->Status, true};
    // Comes after the create, so the runner is handed the ID of a stored task. Without a runner
    // the task just stays stored as queued.
    if (runner_) runner_->Enqueue(task.ID);
    return WebhookAccepted{std::to_string(task.ID), task.Status, false};
}

}  // namespace dv::review
