#pragma once
// A project's push channels (WeCom and DingTalk group robots, WeChat bots):
// the edited list, test sends, and the summary sent after each review.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/ai/service/vault.h"
#include "app/apps/code-review/model/request/review_requests.h"
#include "app/apps/code-review/model/response/review_responses.h"
#include "app/apps/code-review/model/review_models.h"
#include "app/apps/code-review/service/project_repository.h"
#include "app/apps/code-review/service/push_channel_repository.h"
#include "app/apps/code-review/service/review_result.h"
#include "llm/context.h"

namespace dv::review {

using ChannelConfig = std::map<std::string, std::string>;

// Sends text to a WeChat bot's contact (an empty user lets the bot service
// choose its most recently active contact); throws dv::Error.
using SendTakeover =
    std::function<void(const llm::Context& ctx, int64_t botId, const std::string& userId, const std::string& text)>;

class PushChannelService {
public:
    PushChannelService(std::shared_ptr<ai::CredentialVault> vault, std::shared_ptr<PushChannelRepository> channels,
                       std::shared_ptr<ProjectRepository> projects)
        : vault_(std::move(vault)), channels_(std::move(channels)), projects_(std::move(projects)) {}

    std::vector<PushChannelView> List(int64_t projectId);
    std::vector<PushChannelView> ListForEdit(int64_t projectId);
    PushChannelsResult Save(const PushChannelsSaveRequest& request);
    bool Test(const PushChannelTestRequest& request);
    // Announces a finished review on every enabled channel of the project;
    // failures are logged, one never stops the next.
    void push(const Task& task, const Project& project);
    // Delivers one text; throws dv::Error on failure.
    void send(const llm::Context& ctx, const std::string& type, const ChannelConfig& config, const std::string& text);

    PushChannel fromRequest(int64_t projectId, const PushChannelRequest& channel, const std::string* storedSealed);
    PushChannelView toView(const PushChannel& row, bool editing);
    ChannelConfig decryptConfig(const std::string& sealed);

    // The WeChat bot's sender, installed at assembly; unset, WeChat channels
    // fail with a clear error.
    SendTakeover sendTakeover;
    // Unix milliseconds of DingTalk's signature; tests pin it.
    std::function<int64_t()> clock;

private:
    std::vector<PushChannelView> list(int64_t projectId, bool editing);
    std::shared_ptr<ai::CredentialVault> vault() const;
    std::shared_ptr<ai::CredentialVault> vault_;
    std::shared_ptr<PushChannelRepository> channels_;
    std::shared_ptr<ProjectRepository> projects_;
};

// Throws the channel type's configuration message.
void validateChannelConfig(const std::string& type, const ChannelConfig& config);
// "企业微信机器人", "钉钉机器人", "微信 Bot".
std::string channelTypeName(const std::string& type);
// Keys whose lower case holds "secret" or "token", and "webhookUrl".
bool secretLikeKey(const std::string& key);
// The absolute http(s) URL with a host check of robot addresses.
bool validRobotURL(const std::string& url);

std::string buildReviewPushMessage(const Task& task, const Project& project);
std::string formatReviewPushFinding(const Finding& finding);
// Trimmed; longer than n code points: its first n - 1 and "…".
std::string truncateReviewPushText(const std::string& text, int n);

}  // namespace dv::review
