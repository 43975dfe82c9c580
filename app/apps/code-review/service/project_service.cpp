/*
 * Checks and stores review projects and strips their sealed secrets from what it returns. A save
 * trims and validates the input first, then either edits the stored row inside the repository's
 * transaction or creates a new one with a fresh webhook key. Secrets are encrypted by the vault
 * before they reach the repository; the plain webhook secret goes back to the caller only from the
 * save that set it. Reads attach the push channels, which live in their own service.
 */
#include "app/apps/code-review/service/project_service.h"

#include "toolkit/strings.h"
#include "app/apps/code-review/service/url_policy.h"
#include "core/api/base_url.h"
#include "core/db/db.h"
#include "core/error.h"
#include "middleware/auth.h"
#include "toolkit/base64.h"
#include "toolkit/crypto.h"

namespace dv::review {

namespace {

void clearSealed(Project& p) {
    p.WebhookSecret.clear();
    p.RepositoryToken.clear();
}

// A token worth sealing: neither blank nor the mask.
std::optional<std::string> givenToken(const std::string& sent) {
    // No value means "leave as is" for an edit and "no token" for a new project. Treating the mask
    // as no value keeps a form that sends it back from overwriting the real token.
    std::string t = std::string(toolkit::trimSpace(sent));
    if (t.empty() || t == kRepositoryTokenMask) return std::nullopt;
    return t;
}

}  // namespace

// 32 bytes give 43 characters.
std::string randomSecret(size_t n) { return toolkit::base64RawUrlEncode(toolkit::randomBytes(n)); }

// Base "h/" and key "k" give "h/v1/apps/code-review/webhook/k".
std::string webhookURL(std::string_view base, std::string_view key) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return std::string(base) + "/v1/apps/code-review/webhook/" + std::string(key);
}

// Limits count bytes, not characters: a Chinese character takes three in UTF-8, so a 100-byte name
// holds 33 of them.
void validateProjectTextFields(const Project& p) {
    struct Limit {
        const std::string& value;
        const char* label;
        size_t bytes;
    };
    const Limit limits[] = {
        {p.Name, "项目名称", 100},          {p.RepositoryURL, "仓库地址", 1000}, {p.DefaultBranch, "默认分支", 200},
        {p.Model, "模型名称", 200},         {p.ReviewPrompt, "评审规则", 16384}, {p.BranchPattern, "分支规则", 500},
        {p.IgnorePatterns, "忽略规则", 16384}, {p.Remark, "备注", 500},
    };
    for (const auto& l : limits)
        if (l.value.size() > l.bytes) throw Error(std::string(l.label) + "不能超过 " + std::to_string(l.bytes) + " 字节");
}

// Without an injected vault, each call makes a new AES one.
std::shared_ptr<ai::CredentialVault> ProjectService::vault() const {
    return vault_ ? vault_ : ai::newAESCredentialVault();
}

ProjectSaveResult ProjectService::Save(const ProjectSaveParams& params) {
    if (!params.Ctx || !params.project) throw Error("项目参数不能为空");
    Project p = *params.project;
    p.Name = std::string(toolkit::trimSpace(p.Name));
    p.RepositoryURL = std::string(toolkit::trimSpace(p.RepositoryURL));
    p.DefaultBranch = std::string(toolkit::trimSpace(p.DefaultBranch));
    p.Model = std::string(toolkit::trimSpace(p.Model));
    p.Provider = toolkit::asciiLower(toolkit::trimSpace(p.Provider));
    if (p.Provider.empty()) p.Provider = kProviderGitHub;
    if (p.DefaultBranch.empty()) p.DefaultBranch = "main";
    if (p.Name.empty() || p.RepositoryURL.empty() || p.AccessTokenID == 0 || p.Model.empty())
        throw Error("名称、仓库地址、AI API 密钥和模型不能为空");
    if (p.Provider != kProviderGitHub && p.Provider != kProviderGitLab && p.Provider != kProviderGitee)
        throw Error("provider 仅支持 github、gitlab、gitee");
    validateRepositoryURL(p.RepositoryURL);
    validateProjectTextFields(p);
    // Both secrets are measured as sent, before trimming.
    if (params.WebhookSecret.size() > 512) throw Error("WebHook Secret 不能超过 512 字节");
    if (params.RepositoryToken.size() > 4096) throw Error("仓库 Token 不能超过 4096 字节");
    p.Status = db::NormalDisable(p.Status);
    // Channels sent along with a project are dropped here; they are saved through their own route.
    p.PushChannels.items.clear();

    auto vault = this->vault();
    ProjectSaveResult result;
    std::string secret = std::string(toolkit::trimSpace(params.WebhookSecret));
    // An ID of zero means a new project.
    if (p.ID != 0) {
        // The edit runs while the row is locked, so the secrets it carries over are the current
        // ones.
        projects_->Update(p.ID, [&](const Project& stored) {
            Project row = p;
            // Whatever the request put in the sealed fields is replaced by the stored values.
            row.WebhookSecret = stored.WebhookSecret;
            row.RepositoryToken = stored.RepositoryToken;
            // A given secret wins even when rotation is asked for; rotation with a blank one
            // generates it. With neither, the stored secret stays and the result carries none.
            if (params.RotateWebhookSecret || !secret.empty()) {
                if (secret.empty()) secret = randomSecret(32);
                row.WebhookSecret = vault->Encrypt(secret);
                result.webhookSecret = secret;
            }
            if (auto token = givenToken(params.RepositoryToken)) row.RepositoryToken = vault->Encrypt(*token);
            return row;
        });
        // Read again because Update does not write the webhook key; the URL below needs the stored
        // one, not the one in the request.
        result.project = projects_->Get(p.ID);
    } else {
        db::Creator caller;
        if (const auto* claims = middleware::GetTokenClaims(*params.Ctx)) caller = {claims->id, claims->username};
        // Assigns only the base part, so the project's own fields survive.
        static_cast<db::MODEL&>(p) = db::NewModel(caller);
        // Replaces any key in the request.
        p.WebhookKey = randomSecret(18);
        if (secret.empty()) secret = randomSecret(32);
        p.WebhookSecret = vault->Encrypt(secret);
        result.webhookSecret = secret;
        auto token = givenToken(params.RepositoryToken);
        p.RepositoryToken = token ? vault->Encrypt(*token) : std::string();
        projects_->Create(p);
        result.project = p;
    }
    // Both branches leave encrypted values in the result, so they are cleared here before it is
    // returned.
    clearSealed(result.project);
    result.webhookUrl = webhookURL(api::requestContextBaseURL(*params.Ctx), result.project.WebhookKey);
    return result;
}

// An error while listing the channels reaches the caller here, unlike in Page.
Project ProjectService::Get(int64_t id) {
    auto p = projects_->Get(id);
    clearSealed(p);
    p.PushChannels.items = channels_->List(p.ID);
    return p;
}

db::PageResult<Project> ProjectService::Page(const ProjectPageParams& params) {
    // Channels are then loaded with one List call per project on the page.
    auto page = projects_->Page(params);
    for (auto& p : page.Records) {
        clearSealed(p);
        try {
            p.PushChannels.items = channels_->List(p.ID);
        } catch (const std::exception&) {
            // A project whose channels do not open is listed without them.
        }
    }
    return page;
}

bool ProjectService::Delete(const std::vector<int64_t>& ids) {
    // An empty selection is refused before any transaction opens.
    if (ids.empty()) throw Error("请选择要删除的项目");
    projects_->Delete(ids);
    return true;
}

}  // namespace dv::review
