#pragma once
// The code review's three tables: projects (one per watched repository),
// tasks (one per accepted event) and push channels (where finished reviews
// are announced).
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/apps/code-review/model/response/push_channel_view.h"
#include "core/db/record.h"

namespace dv::review {

struct Project : db::MODEL {
    std::string Name;
    std::string Provider;
    std::string RepositoryURL;
    std::string DefaultBranch;
    std::string WebhookKey;
    std::string WebhookSecret;    // sealed, never in JSON
    std::string RepositoryToken;  // sealed, never in JSON
    int64_t AccessTokenID = 0;
    std::string Model;
    std::string ReviewPrompt;
    std::string BranchPattern;
    std::string IgnorePatterns;
    bool PushEnabled = true;
    bool PullRequestEnabled = true;
    uint32_t Status = 0;
    std::string Remark;
    PushChannelList PushChannels;  // not a column
    static const db::Table<Project>& table();
};

struct Task : db::MODEL {
    int64_t ProjectID = 0;
    std::string EventKey;
    std::string EventType;
    std::string Provider;
    std::string RepositoryName;
    std::string RepositoryURL;
    std::string Ref;
    std::string BaseSHA;
    std::string HeadSHA;
    std::string Author;
    std::string Title;
    std::string Status;
    int64_t Attempt = 0;
    int64_t ChangedFiles = 0;
    int64_t Additions = 0;
    int64_t Deletions = 0;
    std::string RiskLevel;
    std::string Summary;
    std::string Report;
    std::string Findings;  // a JSON array of findings, kept as text
    bool DiffTruncated = false;
    std::string ErrorMessage;
    int64_t StartedAt = 0;
    int64_t FinishedAt = 0;
    static const db::Table<Task>& table();
};

struct PushChannel : db::MODEL {
    int64_t ProjectID = 0;
    std::string Type;
    std::string Name;
    bool Enabled = true;
    std::string Config;  // sealed JSON object of text values, never in JSON
    static const db::Table<PushChannel>& table();
};

inline constexpr std::string_view kProviderGitHub = "github";
inline constexpr std::string_view kProviderGitLab = "gitlab";
inline constexpr std::string_view kProviderGitee = "gitee";

inline constexpr std::string_view kEventPush = "push";
inline constexpr std::string_view kEventPullRequest = "pull_request";

inline constexpr std::string_view kTaskQueued = "queued";
inline constexpr std::string_view kTaskRunning = "running";
inline constexpr std::string_view kTaskSucceeded = "succeeded";
inline constexpr std::string_view kTaskFailed = "failed";
inline constexpr std::string_view kTaskIgnored = "ignored";
// A task a worker still owes a run.
inline const std::vector<std::string> kUnfinishedTaskStatuses = {std::string(kTaskQueued), std::string(kTaskRunning)};

inline constexpr std::string_view kChannelWecomRobot = "wecom_robot";
inline constexpr std::string_view kChannelDingtalkRobot = "dingtalk_robot";
inline constexpr std::string_view kChannelWechatBot = "wechat_bot";

// Registers the three tables with the migration, in the order project,
// task, push channel (idempotent); called by initialize::registerSchemas.
void registerReviewTables();

}  // namespace dv::review
