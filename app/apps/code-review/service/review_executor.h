#pragma once
// One review run for a task ID taken by a worker: claim, load, diff, ask
// the model, store, announce. Every way a run ends is written on the row.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/ai/service/relay/gateway_service.h"
#include "app/ai/service/vault.h"
#include "app/apps/code-review/model/review_models.h"
#include "app/apps/code-review/service/git_workspace.h"
#include "app/apps/code-review/service/project_repository.h"
#include "app/apps/code-review/service/push_channel_service.h"
#include "app/apps/code-review/service/task_runner.h"
#include "llm/context.h"

namespace dv::review {

inline constexpr const char* kReviewInternalPath = "/internal/apps/code-review";
inline constexpr const char* kEmptyDiffSummary = "本次变更没有可评审的文本差异";

// Collects the diff of a task under the git deadline; throws dv::Error with
// the text stored as the failure.
using DiffPreparer = std::function<DiffResult(const llm::Context& ctx, const std::string& token,
                                              int64_t maxDiffBytes, int64_t maxChangedFiles, const Project& project,
                                              const Task& task)>;

class ReviewExecutor {
public:
    ReviewExecutor(std::shared_ptr<TaskRunner> runner, std::shared_ptr<ai::CredentialVault> vault,
                   std::shared_ptr<PushChannelService> pushChannels, std::shared_ptr<ProjectRepository> projects,
                   std::shared_ptr<TaskRepository> tasks)
        : runner_(std::move(runner)),
          vault_(std::move(vault)),
          pushChannels_(std::move(pushChannels)),
          projects_(std::move(projects)),
          tasks_(std::move(tasks)) {}

    void execute(int64_t taskId);

    // The git workspace by default; tests script it.
    DiffPreparer prepareDiff;
    // Runs the announcement of a stored review; by default on a detached
    // thread of its own (tests run it in place).
    std::function<void(std::function<void()>)> startPush;

private:
    void fail(int64_t taskId, const std::string& text);
    void ignore(int64_t taskId, const std::string& reason);
    std::shared_ptr<ai::CredentialVault> vault() const;

    std::shared_ptr<TaskRunner> runner_;
    std::shared_ptr<ai::CredentialVault> vault_;
    std::shared_ptr<PushChannelService> pushChannels_;
    std::shared_ptr<ProjectRepository> projects_;
    std::shared_ptr<TaskRepository> tasks_;
};

std::string reviewSystemPrompt(const std::string& reviewRules);
std::string reviewUserPrompt(const std::string& diff, int64_t changedFiles, int64_t additions, int64_t deletions,
                             bool truncated, const Task& task);
// Text from outside (git, the model, error texts) as a column takes it:
// valid UTF-8 (invalid runs become U+FFFD) without NUL, at most maxBytes
// bytes without splitting a character (0: no limit).
std::string storableText(std::string_view text, int64_t maxBytes = 0);

}  // namespace dv::review
