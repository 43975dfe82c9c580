#pragma once
// Webhook intake: a hosting service's call becomes a queued review task.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/ai/service/vault.h"
#include "app/apps/code-review/model/response/review_responses.h"
#include "app/apps/code-review/model/review_models.h"
#include "app/apps/code-review/service/git_workspace.h"
#include "app/apps/code-review/service/project_repository.h"
#include "app/apps/code-review/service/task_runner.h"
#include "core/http/context.h"

namespace dv::review {

inline constexpr size_t kWebhookMaxBodyBytes = 1048576;
// What a payload parser returns for an event that is reviewed.
struct WebhookEvent {
    std::string EventKey;
    std::string EventType;
    std::string RepositoryName;
    std::string RepositoryURL;
    std::string Ref;
    std::string BaseSHA;
    std::string HeadSHA;
    std::string Author;
    std::string Title;
};

struct ParsedWebhook {
    bool ignored = false;
    WebhookEvent event;
};

class WebhookService {
public:
    WebhookService(std::shared_ptr<ai::CredentialVault> vault, std::shared_ptr<TaskRunner> runner,
                   std::shared_ptr<ProjectRepository> projects, std::shared_ptr<TaskRepository> tasks)
        : vault_(std::move(vault)), runner_(std::move(runner)), projects_(std::move(projects)), tasks_(std::move(tasks)) {}

    // Verifies, parses and queues one call; throws dv::Error with the text
    // the failure envelope shows.
    WebhookAccepted Handle(std::string_view projectKey, const http::Context& request);

private:
    std::shared_ptr<ai::CredentialVault> vault_;
    std::shared_ptr<TaskRunner> runner_;
    std::shared_ptr<ProjectRepository> projects_;
    std::shared_ptr<TaskRepository> tasks_;
};

// Throws the verification's message.
void verifyWebhook(std::string_view provider, std::string_view secret, const http::Context& request,
                   std::string_view body);
ParsedWebhook parseWebhook(const http::Context& request, std::string_view body, const Project& project);
ParsedWebhook parseGitHubWebhook(const http::Context& request, std::string_view body, const Project& project);
ParsedWebhook parseGitLabWebhook(const http::Context& request, std::string_view body, const Project& project);
bool branchAllowed(std::string_view pattern, std::string_view ref);

}  // namespace dv::review
