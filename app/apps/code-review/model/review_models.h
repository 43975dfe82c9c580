#pragma once
// The code review's three tables: projects (one per watched repository),
// tasks (one per accepted event) and push channels (where finished reviews
// are announced).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db/record.h"

namespace dv::review {

// A push channel as the administration sees it; secret-like values are
// blanked unless the view is for editing.
struct PushChannelView {
    int64_t id = 0;
    int64_t projectId = 0;
    std::string type;
    std::string name;
    bool enabled = false;
    std::map<std::string, std::string> config;
    bool secretConfigured = false;
};
void to_json(nlohmann::ordered_json& j, const PushChannelView& v);
void to_json(nlohmann::json& j, const PushChannelView& v);

// A project's channels as its answers carry them; a list sent back by a
// client is read as nothing (channels are saved on their own route).
struct PushChannelList {
    std::vector<PushChannelView> items;
    bool empty() const { return items.empty(); }
};
void to_json(nlohmann::ordered_json& j, const PushChannelList& l);
void to_json(nlohmann::json& j, const PushChannelList& l);
void from_json(const nlohmann::json& j, PushChannelList& l);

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

inline constexpr const char* kProviderGitHub = "github";
inline constexpr const char* kProviderGitLab = "gitlab";
inline constexpr const char* kProviderGitee = "gitee";

inline constexpr const char* kEventPush = "push";
inline constexpr const char* kEventPullRequest = "pull_request";

inline constexpr const char* kTaskQueued = "queued";
inline constexpr const char* kTaskRunning = "running";
inline constexpr const char* kTaskSucceeded = "succeeded";
inline constexpr const char* kTaskFailed = "failed";
inline constexpr const char* kTaskIgnored = "ignored";

inline constexpr const char* kChannelWecomRobot = "wecom_robot";
inline constexpr const char* kChannelDingtalkRobot = "dingtalk_robot";
inline constexpr const char* kChannelWechatBot = "wechat_bot";

// Registers the three tables with the migration, in the order project,
// task, push channel (idempotent); called by initialize::registerSchemas.
void registerReviewTables();

}  // namespace dv::review
