// Every answer record of the code review, as an answer's data carries it,
// compared with the golden files: the member order is part of the interface.
#include <gtest/gtest.h>

#include "app/apps/code-review/model/response/review_responses.h"
#include "core/api/execute.h"
#include "support/golden.h"

namespace dv::review {
namespace {

PushChannelView channel() {
    return PushChannelView{801, 901, "wecom_robot", "Team room", true, {{"webhookUrl", ""}, {"mentionAll", "true"}},
                           true};
}

Project project() {
    Project p;
    p.ID = 901;
    p.CreatedId = 1;
    p.CreatedBy = "admin";
    p.CreatedAt = 1700000000000;
    p.UpdatedBy = "admin";
    p.UpdatedAt = 1700000000500;
    p.Name = "dorvex";
    p.Provider = "gitlab";
    p.RepositoryURL = "https://git.example.com/team/dorvex.git";
    p.DefaultBranch = "main";
    p.WebhookKey = "key-0123";
    p.WebhookSecret = "enc:v1:never-shown";
    p.RepositoryToken = "enc:v1:never-shown-either";
    p.AccessTokenID = 42;
    p.Model = "gpt-review";
    p.ReviewPrompt = "Look for races.";
    p.BranchPattern = "main,release/*";
    p.IgnorePatterns = "*.lock";
    p.PushEnabled = true;
    p.PullRequestEnabled = false;
    p.Status = 1;
    p.Remark = "core repo";
    p.PushChannels.items = {channel()};
    return p;
}

Task task() {
    Task t;
    t.ID = 1001;
    t.CreatedAt = 1700000001000;
    t.UpdatedAt = 1700000002000;
    t.ProjectID = 901;
    t.EventKey = "gitlab:push:abc";
    t.EventType = "push";
    t.Provider = "gitlab";
    t.RepositoryName = "team/dorvex";
    t.RepositoryURL = "https://git.example.com/team/dorvex.git";
    t.Ref = "refs/heads/main";
    t.BaseSHA = "1111111";
    t.HeadSHA = "2222222";
    t.Author = "dev";
    t.Title = "Fix the race";
    t.Status = "succeeded";
    t.Attempt = 1;
    t.ChangedFiles = 2;
    t.Additions = 10;
    t.Deletions = 3;
    t.RiskLevel = "medium";
    t.Summary = "One race.";
    t.Report = "# Report";
    t.Findings = R"([{"severity":"high","file":"a.cpp","line":3,"category":"concurrency","title":"t","description":"d","suggestion":"s"}])";
    t.DiffTruncated = true;
    t.ErrorMessage = "none";
    t.StartedAt = 1700000001500;
    t.FinishedAt = 1700000001900;
    return t;
}

TEST(CodeReviewAnswers, MemberOrderMatchesTheGoldenFiles) {
    test::expectGoldenCases(__FILE__, {
        {"project_save_result.json",
         [] { return api::detail::toJson(ProjectSaveResult{project(), "whsec", "https://dv.example/v1/apps/code-review/webhook/key-0123"}); }},
        // project/get: the project with its channels.
        {"project.json", [] { return api::detail::toJson(project()); }},
        {"task.json", [] { return api::detail::toJson(task()); }},
        {"push_channels_result.json", [] { return api::detail::toJson(PushChannelsResult{{channel()}}); }},
        // project/push-channels (GET): the editing list.
        {"push_channel_views.json", [] { return api::detail::toJson(std::vector<PushChannelView>{channel()}); }},
        {"webhook_accepted.json", [] { return api::detail::toJson(WebhookAccepted{"1001", "queued", true}); }},
    });
}

}  // namespace
}  // namespace dv::review
