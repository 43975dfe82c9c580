#pragma once
// Review projects: one watched repository each, with its webhook key and
// secret, repository token, model and review settings.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/ai/service/vault.h"
#include "app/apps/code-review/model/request/review_requests.h"
#include "app/apps/code-review/model/response/review_responses.h"
#include "app/apps/code-review/model/review_models.h"
#include "app/apps/code-review/service/project_repository.h"
#include "app/apps/code-review/service/push_channel_service.h"
#include "core/http/context.h"

namespace dv::review {

inline constexpr std::string_view kRepositoryTokenMask = "******";

class ProjectService {
public:
    ProjectService(std::shared_ptr<ai::CredentialVault> vault, std::shared_ptr<PushChannelService> channels,
                   std::shared_ptr<ProjectRepository> projects)
        : vault_(std::move(vault)), channels_(std::move(channels)), projects_(std::move(projects)) {}

    ProjectSaveResult Save(const ProjectSaveParams& params);
    // Sealed fields cleared, channels masked.
    Project Get(int64_t id);
    db::PageResult<Project> Page(const ProjectPageParams& params);
    // Refused while a task of one of them is queued or running.
    bool Delete(const std::vector<int64_t>& ids);

private:
    std::shared_ptr<ai::CredentialVault> vault() const;
    std::shared_ptr<ai::CredentialVault> vault_;
    std::shared_ptr<PushChannelService> channels_;
    std::shared_ptr<ProjectRepository> projects_;
};

// n random bytes as unpadded URL-safe Base64 (18 give 24 characters).
std::string randomSecret(size_t n);
// base without trailing "/", then "/v1/apps/code-review/webhook/" and the key.
std::string webhookURL(std::string_view base, std::string_view key);
// The save's byte limits; throws "%s不能超过 %d 字节".
void validateProjectTextFields(const Project& project);

}  // namespace dv::review
