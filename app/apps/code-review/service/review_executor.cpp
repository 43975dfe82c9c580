/*
 * Runs one queued review from claim to announcement. The claimed task passes through project
 * lookup, token decryption, diff and model call, and the outcome is stored before the push
 * channels hear of it. A disabled project or an empty diff ends the run as ignored, and an error
 * caught while preparing the diff or asking the model ends it as failed. Git and the model each
 * get a deadline of their own.
 */
#include "app/apps/code-review/service/review_executor.h"

#include <thread>

#include "app/ai/service/relay/gateway_usage.h"
#include "toolkit/strings.h"
#include "app/apps/code-review/service/review_config.h"
#include "app/apps/code-review/service/review_result.h"
#include "core/error.h"
#include "toolkit/time.h"

namespace dv::review {

namespace {

// Bytes, not characters: Chinese text at three bytes each gets about 666 characters.
constexpr int64_t kFailTextBytes = 2000;

// The reply goes to parseAIReview, so check that parser before changing the field names requested
// here.
constexpr const char* kSystemPrompt =
    "你是资深软件工程师和安全审计专家。只评审给出的 Git diff，不推测未展示的代码。重点检查正确性、安全、并发、数据一致性、"
    "性能、可维护性和测试缺失。忽略纯格式偏好。必须返回 JSON 对象，字段为 riskLevel(low|medium|high|critical)、summary、"
    "findings、report。findings 每项字段为 severity、file、line、category、title、description、suggestion。若无问题 "
    "findings 返回空数组。report 使用中文 Markdown。";

}  // namespace

// NUL bytes are dropped first and so do not count towards the limit.
std::string storableText(std::string_view text, int64_t maxBytes) {
    std::string clean;
    clean.reserve(text.size());
    for (char c : text)
        if (c != '\0') clean.push_back(c);
    // An invalid byte can grow into the three bytes of U+FFFD, so three times the size is room
    // enough to cut nothing: two bad bytes need at most 6 and get 9. The extra 3 keeps the limit
    // positive for empty text.
    return ai::truncateUTF8(clean, maxBytes > 0 ? maxBytes : static_cast<int64_t>(clean.size()) * 3 + 3);
}

// Project rules are added after the built-in prompt and do not replace it, so the JSON format
// request stays in place.
std::string reviewSystemPrompt(const std::string& reviewRules) {
    std::string rules = std::string(toolkit::trimSpace(reviewRules));
    if (rules.empty()) return kSystemPrompt;
    return std::string(kSystemPrompt) + "\n项目补充规则：\n" + rules;
}

std::string reviewUserPrompt(const std::string& diff, int64_t changedFiles, int64_t additions, int64_t deletions,
                             bool truncated, const Task& task) {
    std::string out;
    out += "仓库：" + task.RepositoryName + "\n";
    out += "事件：" + task.EventType + "\n";
    out += "标题：" + task.Title + "\n";
    out += "作者：" + task.Author + "\n";
    out += "Base SHA：" + task.BaseSHA + "\n";
    out += "Head SHA：" + task.HeadSHA + "\n";
    out += "文件数：" + std::to_string(changedFiles) + "\n";
    out += "新增：" + std::to_string(additions) + "\n";
    out += "删除：" + std::to_string(deletions) + "\n";
    // When the diff was cut, the model is told to say in its conclusion that the review's scope
    // was limited.
    out += std::string("Diff 是否截断：") + (truncated ? "是，结论中必须明确说明评审范围受限" : "否") + "\n";
    out += "\n";
    out += "```diff\n";
    out += diff + "\n";
    out += "```";
    return out;
}

std::shared_ptr<ai::CredentialVault> ReviewExecutor::vault() const {
    return vault_ ? vault_ : ai::newAESCredentialVault();
}

// Called from execute's catch blocks, so a failing write is logged here instead of being thrown
// again. Error texts may come from outside, hence the cleaning and the cut.
void ReviewExecutor::fail(int64_t taskId, const std::string& text) {
    try {
        tasks_->Finish(taskId, kTaskFailed, storableText(text, kFailTextBytes), toolkit::getNowUnixMilli());
    } catch (const std::exception& e) {
        logReviewError("保存代码评审失败状态失败", &e);
    }
}

void ReviewExecutor::ignore(int64_t taskId, const std::string& reason) {
    try {
        tasks_->Finish(taskId, kTaskIgnored, reason, toolkit::getNowUnixMilli());
    } catch (const std::exception& e) {
        logReviewError("保存代码评审忽略状态失败", &e);
    }
}

void ReviewExecutor::execute(int64_t taskId) {
    // Only this claim decides who runs a task queued more than once.
    bool claimed = false;
    try {
        claimed = tasks_->Claim(taskId, toolkit::getNowUnixMilli());
    } catch (const std::exception& e) {
        logReviewError("领取代码评审任务失败", &e);
        return;
    }
    if (!claimed) return;

    std::optional<Task> task;
    try {
        task = tasks_->Get(taskId);
    } catch (const std::exception& e) {
        logReviewError("读取代码评审任务失败", &e);
        return;
    }

    Project project;
    try {
        project = projects_->Get(task->ProjectID);
    } catch (const std::exception& e) {
        return fail(taskId, e.what());
    }
    // Checked at the start of the run, since the project may have been disabled while the task was
    // waiting.
    if (project.Status != 1) return ignore(taskId, "项目已禁用");

    std::string token;
    try {
        // An empty token means none is configured and is passed on as it is; just a sealed value
        // goes to the vault.
        token = project.RepositoryToken.empty() ? std::string() : vault()->Decrypt(project.RepositoryToken);
    } catch (const std::exception& e) {
        return fail(taskId, e.what());
    }

    DiffResult diff;
    try {
        // This deadline covers git alone. The model call creates its own later, so a slow diff
        // takes no time from it.
        auto gitCtx = llm::Context().withTimeout(std::chrono::seconds(reviewGitTimeoutSec()));
        diff = prepareDiff ? prepareDiff(gitCtx, token, reviewMaxDiffBytes(), reviewMaxChangedFiles(), project, *task)
                           : GitWorkspace().prepareDiff(gitCtx, token, reviewMaxDiffBytes(), reviewMaxChangedFiles(),
                                                        project, *task);
    } catch (const std::exception& e) {
        return fail(taskId, e.what());
    }

    // With nothing but whitespace to review, the model is not asked. The file and line counts are
    // still stored.
    if (toolkit::trimSpace(diff.diff).empty()) {
        Task ignored = *task;
        ignored.Status = kTaskIgnored;
        ignored.Summary = kEmptyDiffSummary;
        ignored.ChangedFiles = diff.changedFiles;
        ignored.Additions = diff.additions;
        ignored.Deletions = diff.deletions;
        ignored.FinishedAt = toolkit::getNowUnixMilli();
        try {
            tasks_->StoreEmptyDiff(ignored);
        } catch (const std::exception& e) {
            logReviewError("保存代码评审忽略状态失败", &e);
        }
        return;
    }

    std::string answer;
    try {
        auto gateway = runner_ ? runner_->gateway() : nullptr;
        // Thrown inside the try, so a missing gateway is recorded as the task's failure like an
        // error from the call itself.
        if (!gateway) throw Error("AI 网关服务不可用");
        ai::InternalGenerateRequest req;
        req.Ctx = llm::Context().withTimeout(std::chrono::seconds(reviewAITimeoutSec()));
        req.AccessTokenID = project.AccessTokenID;
        req.Model = project.Model;
        req.SystemPrompt = reviewSystemPrompt(project.ReviewPrompt);
        // Cleaned without a byte limit: the size was already bounded by the limit given to the
        // diff step, and the prompt needs valid UTF-8.
        req.UserPrompt = reviewUserPrompt(storableText(diff.diff), diff.changedFiles, diff.additions, diff.deletions,
                                          diff.truncated, *task);
        req.MaxTokens = 4096;
        req.Path = kReviewInternalPath;
        answer = gateway->GenerateInternal(req);
    } catch (const std::exception& e) {
        return fail(taskId, e.what());
    }

    AIReviewResult result = parseAIReview(answer);
    // Starts from the claimed task so that its identifying fields are kept, then overwrites the
    // result fields and clears the error text.
    Task stored = *task;
    stored.Status = kTaskSucceeded;
    stored.ChangedFiles = diff.changedFiles;
    stored.Additions = diff.additions;
    stored.Deletions = diff.deletions;
    stored.DiffTruncated = diff.truncated;
    stored.RiskLevel = storableText(result.riskLevel);
    stored.Summary = storableText(result.summary);
    stored.Report = storableText(result.report);
    stored.Findings = encodeFindings(result.findings);
    stored.FinishedAt = toolkit::getNowUnixMilli();
    stored.ErrorMessage.clear();
    // Storing comes before announcing, and a failed store returns, so channels are not told of a
    // report that was not saved.
    try {
        tasks_->StoreOutcome(stored);
    } catch (const std::exception& e) {
        logReviewError("保存代码评审报告失败", &e);
        return;
    }

    if (!pushChannels_) return;
    // Everything is captured by value, the service as a shared pointer, because the closure may
    // run after this call has returned and must not depend on the executor or its locals.
    auto announce = [channels = pushChannels_, stored, project] { channels->push(stored, project); };
    if (startPush)
        startPush(announce);
    else
        std::thread(announce).detach();
}

}  // namespace dv::review
