// Review runs and push channels against a fake model and fake robots.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <latch>
#include <mutex>
#include <thread>
#include <tuple>

#include "app/ai/service/keys/access_token_index.h"
#include "app/ai/service/keys/call_log_sink.h"
#include "app/ai/service/gateway_repository.h"
#include "core/error.h"
#include "git_repo.h"
#include "review_fixture.h"
#include "support/fake_upstream.h"
#include "test_util.h"
#include "support/eventually.h"

namespace dv::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Builds a whole, non-streamed chat completion in the OpenAI shape. The text lands in
// choices[0].message.content; the extra braces around that entry make choices a one-element array.
// The token counts are fixed and add up, 10 + 5 = 15.
json chatAnswer(const std::string& text) {
    return {{"id", "chatcmpl-1"},
            {"object", "chat.completion"},
            {"model", "up"},
            {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", text}}}, {"finish_reason", "stop"}}}},
            {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}};
}

using test::errorOf;

// Adds a fake model behind a real gateway route, and a scripted diff, to the review fixture. A
// test calls addModelRoute for a key, startReviews for the services, then project for a project
// bound to that key. After that it either runs a task in place with run or lets the workers take
// it and polls with waitFinal.
class ReviewExecutionTest : public ReviewTest {
protected:
    void SetUp() override {
        ReviewTest::SetUp();
        // A skip or fatal failure in the base SetUp does not stop this function by itself, so it
        // has to return before touching aiGroup.
        if (IsSkipped() || HasFatalFailure()) return;
        // The repository is given this fixture's index, which is why addModelRoute can clear that
        // index after adding a key.
        aiGroup->gatewayService->repository = std::make_shared<ai::OrmGatewayRepository>(ai::globalDatabase, vault, &index);
        // Calls are recorded at once, so a finished review's call log can be read back.
        aiGroup->gatewayService->logSink = nullptr;
    }
    void TearDown() override {
        // The model's handler reads nextReply under mu. Members are destroyed in reverse order, so
        // without this reset mu and nextReply would go before the server that still uses them.
        model.reset();
        ReviewTest::TearDown();
    }

    // A gateway key bound to a channel whose provider is the fake model.
    int64_t addModelRoute() {
        // The handler asks modelReply on every request, so a later answerWith changes the answer
        // without replacing the server.
        model = std::make_unique<FakeUpstream>([this](const RecordedRequest&) { return modelReply(); });
        ai::Provider p;
        p.Name = p.Code = "fake";
        p.Protocol = "openai";
        p.BaseUrl = model->url();
        // Far longer than the one second AI deadline set in ModelPastTheAIDeadlineFailsTheTask, so
        // there the review's deadline runs out first.
        p.TimeoutMs = 10000;
        p.Status = 1;
        // The rows are created from the provider down, because the channel needs the provider's ID
        // and the account and the token need the channel's.
        db().create(p);
        ai::Channel c;
        c.ProviderId = p.ID;
        c.Name = "review";
        c.Priority = c.Weight = 1;
        c.CostMultiplier = 1;
        c.Status = 1;
        db().create(c);
        ai::ChannelAccount a;
        a.ChannelId = c.ID;
        a.Name = "acc";
        a.ApiKey = "sk-up";
        a.Status = 1;
        db().create(a);
        ai::AccessToken t;
        t.Name = "review-key";
        // The key is stored sealed with the fixture's vault, the same vault the gateway repository
        // was built with in SetUp.
        t.Token = vault->Encrypt("sk-review");
        t.ChannelId = c.ID;
        t.Status = 1;
        db().create(t);
        // The rows above went straight to the database, past the gateway's services, so the index
        // and the route targets are dropped here to make the next call see the new key.
        index.clear();
        aiGroup->gatewayService->invalidateRouteTargets();
        return t.ID;
    }

    // Services with a scripted diff and announcements run in place.
    void startReviews(int64_t workers = 1) {
        // The server has to start first: the hooks below are set on the executor it provides.
        startServer(0, workers);
        services->executor->prepareDiff = [this](const llm::Context&, const std::string& token, int64_t, int64_t,
                                                 const review::Project&, const review::Task&) {
            std::lock_guard lock(mu);
            // Records the token as the executor hands it over, which lets a test check that the
            // stored repository token arrives in plain form.
            seenTokens.push_back(token);
            // A non-empty diffError stands for a failed diff collection; its text is what the task
            // should end up with as its error.
            if (!diffError.empty()) throw Error(diffError);
            return diff;
        };
        // Kept as a copy so that OutcomesTable can put the hook back after a case has cleared it.
        scripted = services->executor->prepareDiff;
        // Running the announcement on the calling thread means it is over by the time execute
        // returns.
        services->executor->startPush = [](std::function<void()> fn) { fn(); };
    }

    // Saves a project bound to the given gateway key. The ID travels as a string in the body, and
    // an empty token leaves the field out altogether instead of sending it blank.
    int64_t project(int64_t keyId, const std::string& token = "") {
        auto body = projectBody();
        body["accessTokenId"] = std::to_string(keyId);
        if (!token.empty()) body["repositoryToken"] = token;
        return saveProject(body).project.ID;
    }

    // Runs one queued task in place and answers its row.
    review::Task run(int64_t projectId, const std::string& key = "e1") {
        // execute is called directly on the test's thread, without the queue, so the row read back
        // below is already the outcome.
        int64_t id = addTask(projectId, review::kTaskQueued, key);
        services->executor->execute(id);
        return task(id);
    }

    // Polls the row for up to 20 seconds until it is neither queued nor running. Failed and
    // ignored end the wait just as succeeded does, so callers still have to check which status
    // they got.
    review::Task waitFinal(int64_t id) {
        review::Task t;
        dv::test::eventually(
            [&] {
                t = task(id);
                return t.Status != review::kTaskQueued && t.Status != review::kTaskRunning;
            },
            20s);
        return t;
    }

    // Answers a copy taken under the lock, since the fake server asks from its own thread while a
    // test may be changing the reply.
    Reply modelReply() {
        std::lock_guard lock(mu);
        return nextReply;
    }
    void answerWith(const std::string& text) {
        std::lock_guard lock(mu);
        nextReply = Reply::json(200, chatAnswer(text));
    }

    ai::AccessTokenIndex index;
    std::unique_ptr<FakeUpstream> model;
    std::mutex mu;
    // The default answer has a summary but no risk level, findings or report, and a review must
    // still succeed with it.
    Reply nextReply = Reply::json(200, chatAnswer(R"({"summary":"ok"})"));
    review::DiffPreparer scripted;
    // In order: diff text, changed files, additions, deletions and whether the text was truncated.
    // Tests set it before the task is queued or run, because the hook reads it during the review.
    review::DiffResult diff{"diff --git a/x b/x\n+hello\n", 1, 1, 0, false};
    std::string diffError;
    std::vector<std::string> seenTokens;
};

// Follows one signed push from the webhook through the queue, the diff hook and the gateway to the
// stored row, and on to the robot's message.
TEST_P(ReviewExecutionTest, SignedWebhookToStoredReviewAndRobotSummary) {
    int64_t keyId = addModelRoute();
    FakeUpstream robot([](const RecordedRequest&) { return Reply::json(200, {{"errcode", 0}}); });
    startReviews();
    int64_t pid = project(keyId, "repo-token");
    // Both channels point at the same fake robot, so a message sent to the disabled one would show
    // up in its request count. The leading 0 marks a channel that has no stored row yet.
    services->pushChannelService->Save(
        {pid,
         {{0, "wecom_robot", "", true, {{"webhookUrl", robot.url() + "/cgi-bin/webhook/send?key=k1"}}},
          {0, "wecom_robot", "off", false, {{"webhookUrl", robot.url() + "/off"}}}}});
    json findings = json::array();
    // Five findings are more than the announcement lists: it names the first three and counts the
    // other 5 - 3 = 2, while the row keeps all five.
    for (int i = 1; i <= 5; ++i)
        findings.push_back({{"severity", "high"}, {"file", "x.go"}, {"line", i}, {"title", "F" + std::to_string(i)}});
    // The JSON comes wrapped in a Markdown code fence, which the parser has to strip before the
    // fields can be read.
    answerWith("```json\n" + json{{"riskLevel", "high"}, {"summary", "risky"}, {"findings", findings}, {"report", "# R"}}.dump() +
               "\n```");
    // Four different values, so that counters stored in the wrong columns would be noticed.
    diff = {"+x\n", 3, 10, 2, true};

    auto key = db().getById<review::Project>(pid).WebhookKey;
    auto accepted = deliver(key, "push", pushBody(sha(1)), "d-1");
    ASSERT_EQ(accepted.status, 202) << accepted.body;
    // The response carries the task ID as a JSON string, hence the conversion.
    auto t = waitFinal(std::stoll(std::string(json::parse(accepted.body)["data"]["taskId"])));
    ASSERT_EQ(t.Status, "succeeded") << t.ErrorMessage;
    EXPECT_EQ(t.Attempt, 1);
    EXPECT_EQ(t.RiskLevel, "high");
    EXPECT_EQ(t.Summary, "risky");
    EXPECT_EQ(t.Report, "# R");
    EXPECT_EQ(json::parse(t.Findings).size(), 5u);
    EXPECT_EQ(t.ChangedFiles, 3);
    EXPECT_EQ(t.Additions, 10);
    EXPECT_EQ(t.Deletions, 2);
    EXPECT_TRUE(t.DiffTruncated);
    EXPECT_GT(t.StartedAt, 0);
    EXPECT_GT(t.FinishedAt, 0);
    // One entry means the diff was prepared once, with the decrypted token.
    EXPECT_EQ(seenTokens, std::vector<std::string>{"repo-token"});

    auto sent = model->last().json();
    EXPECT_EQ(sent["max_completion_tokens"], 4096);
    auto log = db().query<ai::CallLog>().first();
    // The review calls the gateway in process, so the log holds a fixed method and path in place
    // of those of a client's HTTP request.
    EXPECT_EQ(log.Method, "INTERNAL");
    EXPECT_EQ(log.Path, "/internal/apps/code-review");

    // The row becomes final before the announcement goes out, so waitFinal can return while the
    // robot has not been called yet.
    ASSERT_TRUE(robot.waitRequests(1, 10s));
    auto req = robot.last();
    EXPECT_EQ(req.path, "/cgi-bin/webhook/send");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    std::string text = req.json()["text"]["content"];
    // Compares the raw first 37 bytes, because the parsed JSON could not show that msgtype is
    // written ahead of text.
    EXPECT_EQ(req.body.substr(0, 37), R"({"msgtype":"text","text":{"content":")");
    EXPECT_EQ(text,
              "代码评审结果\n项目：app\n仓库：\n标题：Push refs/heads/main\n风险等级：high\n风险摘要：risky\n\n重点提示："
              "\n- [high] F1（x.go:1）\n- [high] F2（x.go:2）\n- [high] F3（x.go:3）\n还有 2 条问题，请前往系统查看完整报告"
              "\n\n更多详情请前往系统“AI 应用 > 代码评审 > 评审任务”查看完整报告。");
    EXPECT_EQ(robot.requestCount(), 1u);  // the disabled channel got nothing
}

// Each case arranges one condition, runs one task in place and compares the stored outcome. All
// cases share one server and one database, so the loop resets the scripted parts before every
// arrange.
TEST_P(ReviewExecutionTest, OutcomesTable) {
    int64_t keyId = addModelRoute();
    startReviews();
    // A vault with a different master key: what it seals cannot be opened by the vault the
    // services use.
    auto other = std::make_shared<ai::AesCredentialVault>([] { return std::string("another-master-key-0123456789abcdefgh"); });

    struct Case {
        const char* name;
        std::function<int64_t()> arrange;  // answers the project
        const char* status;
        // Holds the whole expected error text, so the empty string asserts that no error was
        // stored.
        std::string error;  // "*": any text
        // The summary is compared in every case, so this default asserts an empty one. An empty
        // risk or report below means that field is not compared.
        const char* summary = "";
        const char* risk = "";
        const char* report = "";
    };
    std::string long3000(3000, 'e');
    Case cases[] = {
        {"project deleted", [&] {
             // The project is saved and then removed before its task is added, so the executor
             // meets a task whose project is gone.
             int64_t p = project(keyId);
             db().query<review::Project>().whereEq("id", p).remove();
             return p;
         }, "failed", "record not found"},
        {"project disabled", [&] {
             // A disabled project makes the task ignored, not failed, yet the reason is still
             // stored as the error text.
             int64_t p = project(keyId);
             db().query<review::Project>().whereEq("id", p).update({{"status", 2}});
             return p;
         }, "ignored", "项目已禁用"},
        {"token sealed under another key", [&] {
             int64_t p = project(keyId);
             db().query<review::Project>().whereEq("id", p).update({{"repository_token", other->Encrypt("t")}});
             return p;
         }, "failed", "AI 凭据解密失败，请检查主密钥"},
        {"git failure", [&] {
             diffError = "拉取 head 提交失败: fatal: not found";
             return project(keyId);
         }, "failed", "拉取 head 提交失败: fatal: not found"},
        {"too many files", [&] {
             diffError = "变更文件数 201 超过限制 200";
             return project(keyId);
         }, "failed", "变更文件数 201 超过限制 200"},
        {"long error cut", [&] {
             // 3000 characters go in and exactly 2000 are expected back. The text is plain ASCII,
             // so the case does not tell a limit in bytes from one in characters.
             diffError = long3000;
             return project(keyId);
         }, "failed", std::string(2000, 'e')},
        {"empty commit", [&] {
             // A diff of nothing but whitespace counts as empty. The task is ignored without an
             // error, and the explanation goes into the summary.
             diff = {"  \n", 0, 0, 0, false};
             return project(keyId);
         }, "ignored", "", "本次变更没有可评审的文本差异"},
        // The executor's own diff collection keeps the address policy.
        {"internal repository address", [&] {
             // Clearing the hook makes the executor collect the diff itself. The address is then
             // written straight to the row, so the check met here is the one made when the task
             // runs.
             services->executor->prepareDiff = nullptr;
             int64_t p = project(keyId);
             db().query<review::Project>().whereEq("id", p).update({{"repository_url", "https://10.0.0.1/acme/app.git"}});
             return p;
         }, "failed", "仓库地址不能指向本机或内部网络"},
        {"generation refused", [&] {
             // Saving has to accept a key ID that matches no row; the refusal surfaces later, as
             // the task's error.
             return project(keyId + 1000);  // no such gateway key
         }, "failed", "所选 API 密钥无效或已禁用"},
        {"model 500", [&] {
             std::lock_guard lock(mu);
             nextReply = Reply::json(500, {{"error", {{"message", "upstream broke"}}}});
             return project(keyId);
         }, "failed", "*"},
        {"model answer is prose", [&] {
             // An answer that is not JSON is no failure: the task succeeds with a fixed summary
             // and the risk level unknown, and the model's text is kept as the report.
             answerWith("Looks fine to me.");
             return project(keyId);
         }, "succeeded", "", "AI 已完成评审，但返回内容不是标准 JSON", "unknown", "Looks fine to me."},
        {"Latin-1 diff reviewed", [&] {
             // The byte e9 followed by a newline is not valid UTF-8, which a JSON request body
             // cannot carry as it stands. The review has to cope with it and still succeed.
             diff = {std::string("+caf\xe9\n"), 1, 1, 0, false};
             return project(keyId);
         }, "succeeded", "", "ok"},
    };
    int n = 0;
    for (auto& c : cases) {
        // Undoes what the previous case left behind, such as a cleared hook, an error text or a
        // 500 reply. It has to come before arrange, which sets the new condition.
        services->executor->prepareDiff = scripted;
        diffError.clear();
        diff = {"+x\n", 1, 1, 0, false};
        answerWith(R"({"summary":"ok"})");
        int64_t p = c.arrange();
        // Tasks get the keys k1, k2 and so on, so no two cases use the same one.
        auto t = run(p, "k" + std::to_string(++n));
        EXPECT_EQ(t.Status, c.status) << c.name;
        if (c.error == "*")
            EXPECT_FALSE(t.ErrorMessage.empty()) << c.name;
        else
            EXPECT_EQ(t.ErrorMessage, c.error) << c.name;
        EXPECT_EQ(t.Summary, c.summary) << c.name;
        // Tests the first character: an empty string starts with the terminating zero and skips
        // the comparison.
        if (*c.risk) {
            EXPECT_EQ(t.RiskLevel, c.risk) << c.name;
        }
        if (*c.report) {
            EXPECT_EQ(t.Report, c.report) << c.name;
        }
        // Holds for ignored and failed cases too, even with the project deleted, so the attempt
        // and both times must be recorded however early the review stops.
        EXPECT_EQ(t.Attempt, 1) << c.name;
        EXPECT_GT(t.StartedAt, 0) << c.name;
        EXPECT_GT(t.FinishedAt, 0) << c.name;
    }
}

// A model that outlives the review's AI deadline fails the task with the
// client's deadline text; the call is accounted as a failed internal call.
TEST_P(ReviewExecutionTest, ModelPastTheAIDeadlineFailsTheTask) {
    int64_t keyId = addModelRoute();
    startReviews();
    // The current configuration is copied, changed and published as a new object, before run, so
    // that the review starts with the one second limit.
    auto cfg = std::make_shared<config::Server>(*config::get());
    cfg->codeReview.aiTimeoutSec = 1;
    config::publish(cfg);
    // Shared with the handler by value, so the latch lives as long as the handler does, even if
    // the test function has already returned.
    auto release = std::make_shared<std::latch>(1);
    model->setHandler([release](const RecordedRequest&) {
        release->wait();
        return Reply::json(200, chatAnswer(R"({"summary":"late"})"));
    });
    auto t = run(project(keyId), "late");
    // The task has already failed by now, but the handler is still waiting. It has to be let go
    // before TearDown drops the model.
    release->count_down();
    EXPECT_EQ(t.Status, "failed");
    // rfind with position 0 tests for a prefix, so text after the timeout message is allowed.
    EXPECT_EQ(t.ErrorMessage.rfind("上游请求超时", 0), 0u) << t.ErrorMessage;
    EXPECT_EQ(t.Summary, "");
    EXPECT_GT(t.FinishedAt, 0);
    auto log = db().query<ai::CallLog>().first();
    EXPECT_EQ(log.Method, "INTERNAL");
    // No answer arrived from upstream in time, yet the call is logged with a status: 502.
    EXPECT_EQ(log.StatusCode, 502);
}

TEST_P(ReviewExecutionTest, OnlyTheClaimRunsATaskQueuedTwice) {
    int64_t keyId = addModelRoute();
    // Two workers, so that both entries of the same task can be taken at the same time.
    startReviews(2);
    int64_t id = addTask(project(keyId), review::kTaskQueued, "twice");
    auto& runner = *services->taskService->runner();
    runner.Enqueue(id);
    runner.Enqueue(id);
    auto t = waitFinal(id);
    EXPECT_EQ(t.Status, "succeeded");
    // Shutting down first lets a second run finish if there was one. Counting requests straight
    // after waitFinal could miss it.
    services->taskService->Shutdown(std::chrono::steady_clock::now() + 10s);
    EXPECT_EQ(model->requestCount(), 1u);
    EXPECT_EQ(task(id).Attempt, 1);
}

// A running row that no worker holds is what a stopped process leaves behind. Start has to pick it
// up, and claiming it again raises the attempt from 1 to 2.
TEST_P(ReviewExecutionTest, RestartRunsATaskLeftRunning) {
    int64_t keyId = addModelRoute();
    startReviews();
    int64_t id = addTask(project(keyId), review::kTaskRunning, "left");
    db().query<review::Task>().whereEq("id", id).update({{"attempt", 1}});
    services->taskService->Start();
    auto t = waitFinal(id);
    EXPECT_EQ(t.Status, "succeeded");
    EXPECT_EQ(t.Attempt, 2);
}

TEST_P(ReviewExecutionTest, ShutdownMidReviewTimesOutAndLeavesTheTaskRunning) {
    int64_t keyId = addModelRoute();
    startReviews();
    std::latch asked(1);
    auto release = std::make_shared<std::latch>(1);
    model->setHandler([&asked, release](const RecordedRequest&) {
        // Tells the test that the review has reached the model. The latch starts at 1 and must not
        // be counted below zero, so this handler is meant for a single request.
        asked.count_down();
        release->wait();
        return Reply::json(200, chatAnswer(R"({"summary":"late"})"));
    });
    int64_t id = addTask(project(keyId), review::kTaskQueued, "slow");
    auto& runner = *services->taskService->runner();
    // Much shorter than the 5 second deadline passed to Shutdown, so the test does not have to sit
    // that deadline out.
    runner.setStopWait(200ms);
    runner.Enqueue(id);
    // Without this wait Shutdown could come before the worker had taken the task, and the row
    // would still be queued.
    asked.wait();
    EXPECT_EQ(services->taskService->Shutdown(std::chrono::steady_clock::now() + 5s), review::kReviewStopTimeout);
    // The row keeps the status that RestartRunsATaskLeftRunning starts from, so a later start can
    // run the review again.
    EXPECT_EQ(task(id).Status, "running");
    // Lets the blocked handler return, so that the worker and the fake server can finish before
    // the fixture goes away.
    release->count_down();
}


// The whole road with a real git repository over file://: an edit is
// reviewed, an empty commit is ignored with zero counters.
TEST_P(ReviewExecutionTest, RealGitRepository) {
    int64_t keyId = addModelRoute();
    startServer();
    services->executor->startPush = [](std::function<void()> fn) { fn(); };
    services->executor->prepareDiff = [](const llm::Context& ctx, const std::string& token, int64_t maxBytes,
                                         int64_t maxFiles, const review::Project& p, const review::Task& t) {
        // file:// remotes pass the address check here only.
        review::GitWorkspace git([](const llm::Context&, const std::string&) { return review::CheckedRemote{}; });
        return git.prepareDiff(ctx, token, maxBytes, maxFiles, p, t);
    };
    TempDir dir;
    Repo repo(dir.file("work"), dir.path().string());
    std::string base = repo.commit({{"a.txt", "one\n"}}, "first");
    std::string head = repo.commit({{"a.txt", "one\ntwo\n"}}, "second");
    // Commits no change, so its tree equals that of head and the diff between the two is empty.
    std::string empty = repo.commit({}, "empty");

    int64_t pid = project(keyId);
    db().query<review::Project>().whereEq("id", pid).update({{"repository_url", repo.url()}});
    // Points the task at a pair of commits before executing it, as addTask does not take them.
    auto runAt = [&](const std::string& b, const std::string& h, const std::string& key) {
        int64_t id = addTask(pid, review::kTaskQueued, key);
        db().query<review::Task>().whereEq("id", id).update({{"base_sha", b}, {"head_sha", h}});
        services->executor->execute(id);
        return task(id);
    };
    auto reviewed = runAt(base, head, "edit");
    EXPECT_EQ(reviewed.Status, "succeeded") << reviewed.ErrorMessage;
    EXPECT_EQ(reviewed.ChangedFiles, 1);
    EXPECT_EQ(reviewed.Additions, 1);
    // The second message is the one that carries the diff, so the added line has to appear in it.
    std::string prompt = model->last().json()["messages"][1]["content"];
    EXPECT_NE(prompt.find("+two"), std::string::npos);

    auto ignored = runAt(head, empty, "empty");
    EXPECT_EQ(ignored.Status, "ignored");
    EXPECT_EQ(ignored.Summary, "本次变更没有可评审的文本差异");
    EXPECT_EQ(ignored.ChangedFiles, 0);
}

class PushChannelTest : public ReviewTest {};

// Save replaces a project's whole channel list and answers views with the webhook address and
// secret blanked, while ListForEdit gives the stored values in full.
TEST_P(PushChannelTest, SaveListAndMerge) {
    startServer();
    int64_t pid = saveProject(projectBody()).project.ID;
    auto& svc = *services->pushChannelService;
    // The type, a config key and the address come with stray spaces and mixed case, and the first
    // name is blank. The checks below expect them trimmed, the type in lower case and the name
    // filled from the type's label.
    auto saved = svc.Save({pid,
                           {{0, " DingTalk_Robot ", "", false,
                             {{" webhookUrl ", " https://oapi.example/robot/send?access_token=tok "}, {"secret", "SEC"}}},
                            {0, "wechat_bot", "bot", true, {{"botId", "abc"}, {"userId", "u1"}}}}});
    ASSERT_EQ(saved.channels.size(), 2u);
    auto& ding = saved.channels[0];
    EXPECT_EQ(ding.type, "dingtalk_robot");
    EXPECT_EQ(ding.name, "钉钉机器人");
    EXPECT_FALSE(ding.enabled);
    // The secret itself comes back blank, so this flag is how a caller learns that one is stored.
    EXPECT_TRUE(ding.secretConfigured);
    EXPECT_EQ(ding.config.at("webhookUrl"), "");
    EXPECT_EQ(ding.config.at("secret"), "");
    auto edit = svc.ListForEdit(pid);
    EXPECT_EQ(edit[0].config.at("webhookUrl"), "https://oapi.example/robot/send?access_token=tok");
    EXPECT_EQ(edit[0].config.at("secret"), "SEC");
    EXPECT_EQ(edit[1].config.at("userId"), "u1");
    // The project's own view embeds the channels as well and has to blank the secret in the same
    // way.
    EXPECT_EQ(nlohmann::json(services->projectService->Get(pid))["pushChannels"][0]["config"]["secret"], "");

    // Blank and masked values keep what is stored; every save issues new IDs.
    auto again = svc.Save({pid, {{ding.id, "dingtalk_robot", "d", true, {{"webhookUrl", ""}, {"secret", ""}}}}});
    ASSERT_EQ(again.channels.size(), 1u);
    EXPECT_NE(again.channels[0].id, ding.id);
    EXPECT_TRUE(again.channels[0].secretConfigured);
    // The blank secret was matched to the stored one through the old ID sent with the channel,
    // although the row now has a new ID.
    EXPECT_EQ(svc.ListForEdit(pid)[0].config.at("secret"), "SEC");

    struct Case {
        review::PushChannelRequest channel;
        const char* want;
    } refused[] = {
        {{0, "slack", "", true, {}}, "不支持的推送渠道类型"},
        {{0, "wecom_robot", "", true, {}}, "请填写机器人 Webhook 地址"},
        {{0, "wecom_robot", "", true, {{"webhookUrl", "ftp://x/y"}}}, "Webhook 地址格式不正确"},
        {{0, "wecom_robot", "", true, {{"webhookUrl", "/relative"}}}, "Webhook 地址格式不正确"},
        {{0, "wechat_bot", "", true, {{"userId", "u"}}}, "请选择微信 Bot"},
    };
    // The whole list is checked before anything is replaced, which is why the channel saved
    // earlier is still there afterwards.
    for (const auto& c : refused) EXPECT_EQ(errorOf([&] { svc.Save({pid, {c.channel}}); }), c.want) << c.want;
    EXPECT_EQ(svc.List(pid).size(), 1u);  // a refused save changed nothing
    EXPECT_EQ(errorOf([&] { svc.Save({0, {}}); }), "项目 ID 不能为空");
    // An empty list is a valid save and removes all of the project's channels.
    EXPECT_EQ(svc.Save({pid, {}}).channels.size(), 0u);
}

TEST_P(PushChannelTest, SavesOfOneProjectNeverInterleave) {
    startServer();
    int64_t pid = saveProject(projectBody()).project.ID;
    auto& svc = *services->pushChannelService;
    // Each writer saves lists of its own: whatever the interleaving, the
    // project ends with exactly one of them, whole and in its order.
    constexpr int kWriters = 4, kSaves = 5;
    // Names have the form writer-save-index, so a list mixed from two saves can be recognised. The
    // length is save % 3 + 1: saves 0 to 4 hold 1, 2, 3, 1 and 2 channels, so a leftover row from
    // a longer list would show.
    auto list = [](int writer, int save) {
        std::vector<review::PushChannelRequest> out;
        for (int i = 0; i <= save % 3; ++i)
            out.push_back({0, "wechat_bot", std::to_string(writer) + "-" + std::to_string(save) + "-" + std::to_string(i),
                           true, {{"botId", std::to_string(i + 1)}}});
        return out;
    };
    std::latch go(kWriters);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            // Holds the writers back until all four are ready, so that their saves really overlap.
            go.arrive_and_wait();
            for (int i = 0; i < kSaves; ++i) svc.Save({pid, list(w, i)});
        });
    for (auto& t : writers) t.join();
    auto names = [](const std::vector<review::PushChannelView>& views) {
        std::vector<std::string> out;
        for (const auto& v : views) out.push_back(v.name);
        return out;
    };
    auto now = names(svc.List(pid));
    std::vector<std::vector<std::string>> lastOfEach;
    // Each writer saves in sequence, so the last save overall must be some writer's final one.
    // With save 4 that is two channels, for example 2-4-0 and 2-4-1.
    for (int w = 0; w < kWriters; ++w) {
        std::vector<std::string> want;
        for (const auto& c : list(w, kSaves - 1)) want.push_back(c.name);
        lastOfEach.push_back(want);
    }
    EXPECT_NE(std::find(lastOfEach.begin(), lastOfEach.end(), now), lastOfEach.end()) << testing::PrintToString(now);

    // A deleted project takes no channels.
    ASSERT_TRUE(services->projectService->Delete({pid}));
    EXPECT_EQ(errorOf([&] { svc.Save({pid, list(0, 0)}); }), "record not found");
    EXPECT_EQ(db().query<review::PushChannel>().where("project_id = ?", pid).count(), 0);
}

// Sends test messages to a fake robot and checks the signed query, the handling of non-200 answers
// and the error texts.
TEST_P(PushChannelTest, RobotSendsSignaturesAndStatuses) {
    startServer();
    int64_t pid = saveProject(projectBody()).project.ID;
    auto& svc = *services->pushChannelService;
    // Atomic because the robot's handler reads it on the server's thread while the test changes
    // it.
    std::atomic<int> status{200};
    FakeUpstream robot([&](const RecordedRequest&) {
        Reply r = Reply::json(status.load(), {{"errcode", 0}});
        if (status == 302) r.headers.push_back({"Location", "http://127.0.0.1:1/elsewhere"});
        return r;
    });
    int64_t now = 1700000000000;
    // A fixed clock in milliseconds makes the signature repeatable. The lambda captures now by
    // reference, so assigning to it later moves the clock.
    svc.clock = [&] { return now; };
    // Tests a channel that was never saved and answers the error text, or an empty string when the
    // message went through.
    auto test = [&](const review::ChannelConfig& config, const std::string& type = "dingtalk_robot") {
        return errorOf([&] { svc.Test({pid, {0, type, "", true, config}}); });
    };
    EXPECT_EQ(test({{"webhookUrl", robot.url() + "/send"}, {"secret", "SEC123"}}), "");
    // The signature is Base64 and has to be URL-encoded in the query: the %3D at its end is the
    // padding sign.
    EXPECT_EQ(robot.last().query, "timestamp=1700000000000&sign=lkcPI1uoxBY1gUnCnnPH1Kkru0Hqjo7rFpA3haIVhEQ%3D");
    EXPECT_EQ(robot.last().json()["text"]["content"], "代码评审渠道测试\n项目：app\n消息发送正常");
    now = 1700000000001;
    // An address that already has a query gets the timestamp and signature appended with an
    // ampersand. One millisecond more also gives a different signature, here with a slash and a
    // plus that need encoding.
    EXPECT_EQ(test({{"webhookUrl", robot.url() + "/send?access_token=t"}, {"secret", "SEC123"}}), "");
    EXPECT_EQ(robot.last().query,
              "access_token=t&timestamp=1700000000001&sign=4n%2FtO3%2BYGYUoZJiPWGS0p8ad4S5Hqf6XK8x1jgF00YI%3D");
    // Without a secret on this robot type nothing is added to the address.
    EXPECT_EQ(test({{"webhookUrl", robot.url() + "/plain"}}, "wecom_robot"), "");
    EXPECT_EQ(robot.last().query, "");

    status = 500;
    EXPECT_EQ(test({{"webhookUrl", robot.url() + "/send"}}), "推送返回 HTTP 500");
    status = 302;
    size_t before = robot.requestCount();
    // The error has to name the 302 itself. Following the redirect would have led to a port that
    // refuses connections and to a different text.
    EXPECT_EQ(test({{"webhookUrl", robot.url() + "/send"}}), "推送返回 HTTP 302");
    EXPECT_EQ(robot.requestCount(), before + 1);  // the redirect was not followed

    // A refused connection's text never shows the robot's token.
    auto err = test({{"webhookUrl", "http://127.0.0.1:1/send?access_token=topsecret-robot"}}, "wecom_robot");
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(err.find("topsecret-robot"), std::string::npos) << err;

    // SaveListAndMerge stores this same ID without complaint, so the check that it is a number
    // happens when the message is sent.
    EXPECT_EQ(test({{"botId", "abc"}}, "wechat_bot"), "微信 Bot ID 不正确");
}

// The failing robot stands first in the list, so the other two channels are reached only if push
// carries on after an error.
TEST_P(PushChannelTest, PushGoesToEveryEnabledChannelPastFailures) {
    startServer();
    int64_t pid = saveProject(projectBody()).project.ID;
    auto& svc = *services->pushChannelService;
    FakeUpstream broken([](const RecordedRequest&) { return Reply::json(500, {}); });
    FakeUpstream robot([](const RecordedRequest&) { return Reply::json(200, {}); });
    std::vector<std::tuple<int64_t, std::string, std::string>> wechat;
    // Takes the place of real delivery to the bot and records its arguments. The stored ID 77
    // arrives as a number, and a channel without a userId passes an empty user.
    svc.sendTakeover = [&](const llm::Context&, int64_t bot, const std::string& user, const std::string& text) {
        wechat.emplace_back(bot, user, text);
    };
    svc.Save({pid,
              {{0, "wecom_robot", "", true, {{"webhookUrl", broken.url()}}},
               {0, "wechat_bot", "", true, {{"botId", "77"}}},
               {0, "wecom_robot", "", true, {{"webhookUrl", robot.url()}}}}});
    review::Task t;
    t.Summary = "s";
    t.RiskLevel = "low";
    auto project = db().getById<review::Project>(pid);
    // Returns normally although one channel failed, and sends before returning, so the counts can
    // be read at once. The task was never stored; the message is built from the object passed in.
    svc.push(t, project);
    EXPECT_EQ(broken.requestCount(), 1u);
    EXPECT_EQ(robot.requestCount(), 1u);
    ASSERT_EQ(wechat.size(), 1u);
    EXPECT_EQ(std::get<0>(wechat[0]), 77);
    EXPECT_EQ(std::get<1>(wechat[0]), "");
    EXPECT_EQ(std::get<2>(wechat[0]), review::buildReviewPushMessage(t, project));
}

// Not a test: webhook to finished review in process, for hand-run figures
// (bench/README.md). Signed push webhooks over loopback, 2 workers, real git
// over file://, a fake model that answers at once, call logs through the
// batching writer as in the server. Per repository (10 and 200 files of 20
// lines on one base commit) each event asks for the review of its own head,
// a commit that changes one line of every file.
//   build/dorvex_tests --gtest_also_run_disabled_tests --gtest_filter='*ReviewBench.*'
// DORVEX_BENCH_EVENTS (default 100): events per repository.
class ReviewBench : public ReviewExecutionTest {
protected:
    void SetUp() override {
        ReviewExecutionTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Puts back a batching sink where the parent's SetUp had set none, so the figures do not
        // include a log write inside every call.
        aiGroup->gatewayService->logSink = std::make_shared<ai::AsyncCallLogSink>(aiGroup->gatewayService->repository);
    }
    void TearDown() override {
        // Closed before the parent's teardown, so that buffered log rows can still be written.
        // aiGroup may be null when SetUp was skipped.
        if (aiGroup && aiGroup->gatewayService->logSink)
            aiGroup->gatewayService->logSink->Close(std::chrono::steady_clock::now() + 10s);
        ReviewExecutionTest::TearDown();
    }
};

TEST_P(ReviewBench, DISABLED_WebhookToFinishedReview) {
    using Clock = std::chrono::steady_clock;
    const char* eventsEnv = std::getenv("DORVEX_BENCH_EVENTS");
    // A value that is not a number reads as 0 and is raised to 1, so there is at least one event
    // and pct never gets an empty list.
    const int events = eventsEnv ? std::max(1, std::atoi(eventsEnv)) : 100;

    // When each step of a review began and ended, by task.
    struct Times {
        Clock::time_point sent, taken, gitStart, gitEnd, modelAsked, modelAnswered, stored, done;
    };
    std::mutex timesMu;
    std::map<int64_t, Times> times;
    std::map<std::string, int64_t> taskByHead;
    auto at = [&](int64_t id) -> Times& { return times[id]; };  // under timesMu
    // The startPush hook is not told which task it belongs to. The worker sets this before execute
    // and the hook reads it on the same thread, so two workers do not mix up their tasks.
    static thread_local int64_t running = 0;

    int64_t keyId = addModelRoute();
    model->setHandler([&](const RecordedRequest& r) {
        auto now = Clock::now();
        std::string prompt = r.json()["messages"][1]["content"];
        // The model receives no task ID, so the task is found through the 40-character head SHA
        // that follows this label in the prompt.
        size_t h = prompt.find("Head SHA：");
        std::string head = h == std::string::npos ? "" : prompt.substr(h + std::string("Head SHA：").size(), 40);
        {
            std::lock_guard lock(timesMu);
            auto& t = at(taskByHead[head]);
            t.modelAsked = now;
            t.modelAnswered = Clock::now();
        }
        return Reply::json(200, chatAnswer(R"({"riskLevel":"low","summary":"ok","findings":[]})"));
    });
    // Set before startServer, unlike the hooks on the executor. It wraps the real execute to
    // record when a worker took the task and when it was finished with it.
    executor = [&](int64_t id) {
        running = id;
        auto taken = Clock::now();
        services->executor->execute(id);
        auto done = Clock::now();
        std::lock_guard lock(timesMu);
        at(id).taken = taken;
        at(id).done = done;
    };
    startServer(0, 2);
    review::GitWorkspace git([](const llm::Context&, const std::string&) { return review::CheckedRemote{}; });
    services->executor->prepareDiff = [&](const llm::Context& ctx, const std::string& token, int64_t maxBytes,
                                          int64_t maxFiles, const review::Project& p, const review::Task& t) {
        auto start = Clock::now();
        auto d = git.prepareDiff(ctx, token, maxBytes, maxFiles, p, t);
        auto end = Clock::now();
        std::lock_guard lock(timesMu);
        at(t.ID).gitStart = start;
        at(t.ID).gitEnd = end;
        return d;
    };
    // Called right after the stored result, on the worker's thread.
    services->executor->startPush = [&](std::function<void()>) {
        auto now = Clock::now();
        std::lock_guard lock(timesMu);
        at(running).stored = now;
    };

    TempDir tmp;
    auto cfg = std::make_shared<config::Server>(*config::get());
    cfg->codeReview.workspaceRoot = tmp.file("workspaces");
    config::publish(cfg);
    auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    // Takes the list by value, so sorting leaves the caller's order alone. The index is p percent
    // of the size, capped at the last element: of 100 values, p50 is the 51st smallest and p99 the
    // largest. The list must not be empty.
    auto pct = [](std::vector<double> v, double p) {
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())))];
    };
    for (int files : {10, 200}) {
        Repo repo(tmp.file("repo" + std::to_string(files)), tmp.path().string());
        std::map<std::string, std::string> tree;
        for (int f = 0; f < files; ++f)
            for (int l = 0; l < 20; ++l)
                tree["src/f" + std::to_string(f) + ".txt"] += "line " + std::to_string(l) + " of file " + std::to_string(f) + "\n";
        std::string base = repo.commit(tree);
        std::vector<std::string> heads;
        for (int e = 0; e < events; ++e) {
            // Going back to the base before each commit makes the heads siblings, so every diff
            // against the base adds one line per file and does not grow with the events.
            repo.detach(base);
            auto changed = tree;
            for (auto& [name, text] : changed) text += "event " + std::to_string(e) + "\n";
            heads.push_back(repo.commit(changed));
        }
        int64_t pid = project(keyId);
        db().query<review::Project>().whereEq("id", pid).update({{"repository_url", repo.url()}});
        std::string key = db().getById<review::Project>(pid).WebhookKey;
        {
            std::lock_guard lock(timesMu);
            times.clear();
            taskByHead.clear();
        }

        auto start = Clock::now();
        std::vector<int64_t> ids;
        for (const auto& head : heads) {
            auto body = nlohmann::json{{"ref", "refs/heads/main"}, {"before", base}, {"after", head}}.dump();
            // Taken before the request, so the latency includes the webhook's own handling.
            auto sent = Clock::now();
            auto r = deliver(key, "push", body);
            ASSERT_EQ(r.status, 202) << r.body;
            int64_t id = std::stoll(std::string(json::parse(r.body)["data"]["taskId"]));
            ids.push_back(id);
            std::lock_guard lock(timesMu);
            // A worker may have stamped this task already, so just the one field is filled in and
            // the rest of the entry is left alone.
            at(id).sent = sent;
            taskByHead[head] = id;
        }
        for (int64_t id : ids) ASSERT_EQ(waitFinal(id).Status, "succeeded") << task(id).ErrorMessage;
        Clock::time_point last = start;
        std::vector<double> latency, service, queued, dbTime, gitTime, modelTime;
        {
            std::lock_guard lock(timesMu);
            for (int64_t id : ids) {
                const Times& t = times[id];
                // Reviews can finish out of order, so the run ends with the latest finish and not
                // with the last ID.
                last = std::max(last, t.done);
                latency.push_back(ms(t.done - t.sent));
                service.push_back(ms(t.done - t.taken));
                queued.push_back(ms(t.taken - t.sent));
                gitTime.push_back(ms(t.gitEnd - t.gitStart));
                // Counted from the end of the git step, so it covers building the prompt and
                // passing through the gateway as well as the fake model's answer.
                modelTime.push_back(ms(t.modelAnswered - t.gitEnd));
                // The sum of two gaps: from taking the task to the start of git, and from the
                // model's answer to the stored result.
                dbTime.push_back(ms(t.gitStart - t.taken) + ms(t.stored - t.modelAnswered));
            }
        }
        auto row = [&](const char* name, const std::vector<double>& v) {
            std::printf("  %-34s p50 %8.1f ms  p99 %8.1f ms\n", name, pct(v, 50), pct(v, 99));
        };
        // The first task stands in for the whole run, since every event has a diff of the same
        // shape: with 10 files, ten changed files and ten added lines.
        auto stored = task(ids.front());
        std::printf("%s, %d files (diff of %d files, +%d -%d), %d events, 2 workers: %.1f reviews/min, %.1f s in all\n",
                    kindName(GetParam()).c_str(), files,
                    static_cast<int>(stored.ChangedFiles), static_cast<int>(stored.Additions),
                    static_cast<int>(stored.Deletions), events,
                    60000.0 * events / ms(last - start), ms(last - start) / 1000);
        row("webhook sent to review stored", latency);
        row("in the queue", queued);
        row("one review (worker's time)", service);
        row("  git (prepareDiff)", gitTime);
        row("  model (prompt, gateway, fake)", modelTime);
        row("  database (claim, reads, store)", dbTime);
    }
}

DV_ALL_DATABASES(ReviewExecutionTest);
// Parameterized tests belong to the fixture they name, so deriving from ReviewExecutionTest does
// not run that fixture's tests a second time here.
DV_ALL_DATABASES(ReviewBench);
DV_ALL_DATABASES(PushChannelTest);

}  // namespace
}  // namespace dv::test
