// Projects, webhook intake and the task queue on every database.
#include <algorithm>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include "app/ai/service/keys/call_log_sink.h"
#include "app/apps/code-review/service/url_policy.h"
#include "app/apps/code-review/service/webhook_service.h"
#include "core/error.h"
#include "review_fixture.h"
#include "test_util.h"

namespace dv::test {
namespace {

using namespace std::chrono_literals;

using test::errorOf;

// Runs on each database that DV_ALL_DATABASES names at the end of the namespace. Tests that watch
// the worker put in an executor of their own before they call startServer.
class ReviewIntakeTest : public ReviewTest {
protected:
    // Intake alone: queued IDs are taken and dropped unless a test says more.
    void SetUp() override {
        ReviewTest::SetUp();
        executor = [](int64_t) {};
    }
};

// One project goes through create, update, rotation and a given secret, and the stored columns are
// decrypted after the steps to see what was really kept. The steps share `update` and add fields
// to it, so their order matters. The last part tries the field limits, each on a project body of
// its own.
TEST_P(ReviewIntakeTest, ProjectSecretsTokensAndLimits) {
    startServer();
    auto body = projectBody();
    // With no secret in the request the save makes one and returns it in clear, so the answer can
    // be compared with the decrypted column below.
    body.erase("webhookSecret");
    body["pushEnabled"] = false;
    body["defaultBranch"] = "  dev ";
    body["repositoryToken"] = "******";
    // The webhook address follows the path the save came in by: this call under /gw gets a /gw
    // address, while the update further down goes by the default path and gets one without it.
    auto created = saveProject(body, "/gw/v1/ai-applications/code-review/project/save");
    EXPECT_EQ(created.webhookSecret.size(), 43u);
    EXPECT_EQ(created.project.WebhookKey.size(), 24u);
    EXPECT_EQ(created.webhookUrl,
              "https://review.example.com/gw/v1/apps/code-review/webhook/" + created.project.WebhookKey);
    int64_t id = created.project.ID;
    auto stored = db().getById<review::Project>(id);
    EXPECT_FALSE(stored.PushEnabled);
    EXPECT_EQ(stored.DefaultBranch, "dev");
    EXPECT_EQ(stored.CreatedBy, "admin");
    EXPECT_TRUE(stored.RepositoryToken.empty());  // the mask sets no token
    EXPECT_EQ(vault->Decrypt(stored.WebhookSecret), created.webhookSecret);

    auto update = body;
    update["id"] = std::to_string(id);
    update["repositoryToken"] = "  tok-1 ";
    // A key sent by the client is ignored. The webhook address contains the key, so a changed key
    // would break the address already set up at the Git host.
    update["webhookKey"] = "forged";
    auto updated = saveProject(update);
    // The secret is shown only when a save sets it. This update neither gives one nor asks for
    // rotation, so the answer is empty and the stored secret stays as created.
    EXPECT_TRUE(updated.webhookSecret.empty());
    EXPECT_EQ(updated.webhookUrl,
              "https://review.example.com/v1/apps/code-review/webhook/" + created.project.WebhookKey);
    stored = db().getById<review::Project>(id);
    EXPECT_EQ(vault->Decrypt(stored.WebhookSecret), created.webhookSecret);
    EXPECT_EQ(vault->Decrypt(stored.RepositoryToken), "tok-1");
    EXPECT_EQ(stored.WebhookKey, created.project.WebhookKey);

    // A blank or masked token keeps the stored one; rotation issues a new
    // secret, a given secret is stored trimmed.
    for (const char* keep : {"", "******"}) {
        update["repositoryToken"] = keep;
        saveProject(update);
        EXPECT_EQ(vault->Decrypt(db().getById<review::Project>(id).RepositoryToken), "tok-1") << keep;
    }
    update["rotateWebhookSecret"] = true;
    auto rotated = saveProject(update);
    EXPECT_EQ(rotated.webhookSecret.size(), 43u);
    EXPECT_NE(rotated.webhookSecret, created.webhookSecret);
    // rotateWebhookSecret is still true from the step before, so this also shows that a given
    // secret wins over rotation.
    update["webhookSecret"] = "  given  ";
    EXPECT_EQ(saveProject(update).webhookSecret, "given");
    EXPECT_EQ(vault->Decrypt(db().getById<review::Project>(id).WebhookSecret), "given");

    // Answers never carry the sealed columns.
    auto detail = nlohmann::json(services->projectService->Get(id));
    EXPECT_FALSE(detail.contains("webhookSecret"));
    EXPECT_FALSE(detail.contains("repositoryToken"));
    EXPECT_EQ(detail["defaultBranch"], "dev");

    struct Case {
        const char* field;
        nlohmann::json value;
        const char* want;
    } cases[] = {
        {"reviewPrompt", std::string(16384, 'x'), ""},
        {"reviewPrompt", std::string(16385, 'x'), "评审规则不能超过 16384 字节"},
        {"ignorePatterns", std::string(16385, 'x'), "忽略规则不能超过 16384 字节"},
        {"webhookSecret", std::string(513, 's'), "WebHook Secret 不能超过 512 字节"},
        {"repositoryToken", std::string(4097, 't'), "仓库 Token 不能超过 4096 字节"},
        {"provider", "bitbucket", "provider 仅支持 github、gitlab、gitee"},
        {"model", "  ", "名称、仓库地址、AI API 密钥和模型不能为空"},
        {"repositoryUrl", "https://2130706433/a.git", "仓库地址不能指向本机或内部网络"},
    };
    int64_t before = db().query<review::Project>().count();
    for (const auto& c : cases) {
        auto b = projectBody();
        b[c.field] = c.value;
        EXPECT_EQ(errorOf([&] { saveProject(b); }), c.want) << c.field;
    }
    EXPECT_EQ(db().query<review::Project>().count(), before + 1);  // only the 16384-byte prompt saved

    review::ProjectPageParams page;
    // The accepted provider names are lower case, yet this spelling finds all projects, so the
    // filter does not depend on letter case.
    page.Provider = "GitHub";
    EXPECT_EQ(services->projectService->Page(page).Total, before + 1);
}

// Deleting is all or nothing: only b has a running task, but a must stay as well when both are
// named in one call.
TEST_P(ReviewIntakeTest, DeleteIsRefusedWhileATaskIsPending) {
    startServer();
    int64_t a = saveProject(projectBody()).project.ID;
    int64_t b = saveProject(projectBody()).project.ID;
    // The channel belongs to a, so that the successful delete below can be seen to take a
    // project's channels with it.
    review::PushChannelsSaveRequest channels{a, {{0, "wecom_robot", "", true, {{"webhookUrl", "https://robot.example/x"}}}}};
    services->pushChannelService->Save(channels);
    int64_t running = addTask(b, review::kTaskRunning, "k1");
    EXPECT_EQ(errorOf([&] { services->projectService->Delete({a, b}); }), "项目存在执行中任务，暂不能删除");
    EXPECT_EQ(db().query<review::Project>().count(), 2);

    // The status is written straight to the table because no worker here would ever finish the
    // task.
    db().query<review::Task>().whereEq("id", running).update({{"status", review::kTaskSucceeded}});
    EXPECT_TRUE(services->projectService->Delete({a, b}));
    EXPECT_EQ(db().query<review::Project>().count(), 0);
    EXPECT_EQ(db().query<review::PushChannel>().count(), 0);
    EXPECT_EQ(taskCount(), 1);  // tasks outlive their project
    EXPECT_EQ(errorOf([&] { services->projectService->Delete({}); }), "请选择要删除的项目");
}

// Follows one project's deliveries through acceptance, duplicates, a retry after failure, pings
// and refusals. The task count is checked along the way, so a step put in between must keep to the
// totals that follow it.
TEST_P(ReviewIntakeTest, WebhookAcceptsDeduplicatesAndRefuses) {
    std::vector<int64_t> ran;
    startServer();
    auto project = saveProject(projectBody()).project;
    const std::string key = project.WebhookKey;

    auto first = deliver(key, "push", pushBody(sha(1)), "d-1");
    // The rest reads the task ID out of this answer, so the test stops here if the delivery was
    // not accepted.
    ASSERT_EQ(first.status, 202) << first.body;
    auto j = jsonOf(first);
    EXPECT_EQ(j["code"], "1");
    EXPECT_EQ(j["msg"], "WebHook 已接收");
    EXPECT_EQ(j["data"]["status"], "queued");
    EXPECT_EQ(j["data"]["duplicate"], false);
    std::string taskId = j["data"]["taskId"];
    auto t = task(std::stoll(taskId));
    EXPECT_EQ(t.CreatedBy, "git-webhook");
    EXPECT_EQ(t.EventKey, "d-1");
    EXPECT_EQ(t.Title, "Push refs/heads/main");

    // The same delivery, and the same signed body under a fresh delivery ID.
    for (const char* delivery : {"d-1", "d-2"}) {
        auto again = jsonOf(deliver(key, "push", pushBody(sha(1)), delivery));
        EXPECT_EQ(again["data"]["taskId"], taskId) << delivery;
        EXPECT_EQ(again["data"]["duplicate"], true) << delivery;
    }
    EXPECT_EQ(taskCount(), 1);

    // Once that task failed, a redelivery gets a task of its own; another
    // branch or head is a new event.
    db().query<review::Task>().whereEq("id", std::stoll(taskId)).update({{"status", review::kTaskFailed}});
    auto redelivered = jsonOf(deliver(key, "push", pushBody(sha(1)), "d-3"));
    EXPECT_EQ(redelivered["data"]["duplicate"], false);
    EXPECT_NE(redelivered["data"]["taskId"], taskId);
    EXPECT_EQ(jsonOf(deliver(key, "push", pushBody(sha(2)), "d-4"))["data"]["duplicate"], false);
    // The three are d-1, which has failed, its redelivery d-3, and d-4 with the new head. The
    // repeated d-1 and d-2 added none.
    EXPECT_EQ(taskCount(), 3);

    // A ping is accepted with 202 but makes no task, so its answer has no taskId.
    auto ping = deliver(key, "ping", R"({"zen":"hi"})");
    EXPECT_EQ(ping.status, 202);
    EXPECT_FALSE(jsonOf(ping)["data"].contains("taskId"));
    EXPECT_EQ(jsonOf(ping)["data"]["status"], "ignored");

    // Exactly 1 MiB is read; one byte more is refused unread.
    std::string big = R"({"zen":"hi"})";
    // Spaces after the object keep the JSON valid, so size alone decides. The text has 12 bytes,
    // which leaves 1048576 - 12 = 1048564 spaces to add.
    big.append(review::kWebhookMaxBodyBytes - big.size(), ' ');
    EXPECT_EQ(deliver(key, "ping", big).status, 202);
    auto tooBig = deliver(key, "ping", big + " ");
    EXPECT_EQ(tooBig.status, 413);
    EXPECT_EQ(tooBig.body, R"({"code":"0","data":null,"msg":"WebHook 请求体超过 1 MiB 限制"})");

    // Content that cannot be used is answered with HTTP 200 and the reason in msg, unlike the size
    // limit with its 413. A caller has to read the body to learn of the refusal.
    auto bad = deliver(key, "push", "not json");
    EXPECT_EQ(bad.status, 200);
    EXPECT_EQ(jsonOf(bad)["msg"], "WebHook JSON 无效");
    // Posted directly because deliver would add the signature that this case has to lack.
    auto unsigned_ = postJson(port, "/v1/apps/code-review/webhook/" + key, pushBody(sha(5)), {{"X-GitHub-Event", "push"}});
    EXPECT_EQ(jsonOf(unsigned_)["msg"], "WebHook 签名缺失");
    EXPECT_EQ(jsonOf(deliver("nope", "push", pushBody(sha(5))))["msg"], "评审项目不存在或已禁用");
    // Status 2 disables the project. The answer is the same as for an unknown key, so the sender
    // cannot tell the two apart.
    db().query<review::Project>().whereEq("id", project.ID).update({{"status", 2}});
    EXPECT_EQ(jsonOf(deliver(key, "push", pushBody(sha(5))))["msg"], "评审项目不存在或已禁用");
    EXPECT_EQ(taskCount(), 3);
}

// Every webhook looks for a pending or finished task of the same change. On
// SQLite, which keeps no statistics, that look-up must not walk all of the
// project's tasks (the project index), or intake slows with every task kept.
TEST_P(ReviewIntakeTest, SameChangeLookUpIsServedByTheProjectAndHeadIndex) {
    if (kind() != DbKind::SQLite) GTEST_SKIP() << "the other servers plan from their statistics";
    // The query is built from the shared condition constant, so a change to that condition is
    // checked here too. EXPLAIN QUERY PLAN gives four columns, and the last one holds the text of
    // the step.
    auto plan = db().raw<int64_t, int64_t, int64_t, std::string>(
        std::string("EXPLAIN QUERY PLAN SELECT id FROM dv_review_task WHERE deleted_at = 0 AND ") +
            review::kSameChangeCondition + " ORDER BY created_at ASC",
        int64_t{1}, "push", "refs/heads/main", sha(1), sha(2),
        std::vector<std::string>{std::string(review::kTaskQueued), std::string(review::kTaskRunning), std::string(review::kTaskSucceeded)});
    std::string steps;
    for (const auto& row : plan) steps += std::get<3>(row) + "\n";
    // Both columns must be matched in the index. A plan with project_id alone would still read
    // each task of the project.
    EXPECT_NE(steps.find("USING INDEX idx_dv_review_task_project_head (project_id=? AND head_sha=?)"),
              std::string::npos)
        << steps;
}

TEST_P(ReviewIntakeTest, ConcurrentDeliveriesOfOneEventMakeOneTask) {
    startServer();
    const std::string key = saveProject(projectBody()).project.WebhookKey;
    constexpr int kThreads = 20;
    // Sized before the threads start, so each thread writes its own element and no lock is needed.
    std::vector<nlohmann::json> answers(kThreads);
    std::latch go(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            // No thread goes on until all 20 have arrived, which makes the deliveries overlap
            // instead of running one after another.
            go.arrive_and_wait();
            answers[i] = jsonOf(deliver(key, "push", pushBody(sha(9)), "same-delivery"));
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(taskCount(), 1);
    int fresh = 0;
    // With no task at all the ID becomes an empty text, and the comparisons below report it.
    std::string id = db().query<review::Task>().first().ID ? std::to_string(db().query<review::Task>().first().ID) : "";
    for (const auto& a : answers) {
        EXPECT_EQ(a["data"]["taskId"], id) << a.dump();
        if (a["data"]["duplicate"] == false) ++fresh;
    }
    // Exactly one delivery made the task; the other 19 must be told that they are duplicates.
    EXPECT_EQ(fresh, 1);
}

// One worker and a queue of one: a third delivery waits for room, and a
// shutdown during that wait answers it with the task left queued.
TEST_P(ReviewIntakeTest, FullQueueHoldsTheWebhookUntilShutdown) {
    // `taken` tells the test that the worker is inside the executor, and `release` keeps it there.
    // Only the first call touches them: a latch must not be counted below zero, and later IDs
    // should pass straight through.
    std::latch taken(1), release(1);
    std::atomic<int> calls{0};
    executor = [&](int64_t) {
        if (calls++ == 0) {
            taken.count_down();
            release.wait();
        }
    };
    startServer(1, 1);
    services->taskService->Start();  // recovery would queue the first task a second time
    const std::string key = saveProject(projectBody()).project.WebhookKey;
    ASSERT_EQ(deliver(key, "push", pushBody(sha(1))).status, 202);
    // Until the worker has taken the first ID, that ID fills the only place in the queue and the
    // second delivery would have to wait too.
    taken.wait();
    ASSERT_EQ(deliver(key, "push", pushBody(sha(2))).status, 202);  // waits in the queue
    auto third = std::async(std::launch::async, [&] { return deliver(key, "push", pushBody(sha(3))); });
    // A timeout is the wanted result: the third delivery has no answer yet because worker and
    // queue are both full.
    EXPECT_EQ(third.wait_for(200ms), std::future_status::timeout);
    dv::shutdown::request();
    auto answer = third.get();
    EXPECT_EQ(answer.status, 202);
    // The task row exists although its ID found no room in the queue. It stays queued, which is
    // the state that Start picks up again.
    auto id = std::stoll(std::string(jsonOf(answer)["data"]["taskId"]));
    EXPECT_EQ(task(id).Status, "queued");
    // The worker is still held in the executor and would never return without this.
    release.count_down();
}

// The same full queue as in the test before, but here the wait ends because a place becomes free,
// not because of a shutdown.
TEST_P(ReviewIntakeTest, ThirdDeliveryGoesInOnceTheWorkerTakesTheWaitingId) {
    std::latch taken(1), release(1);
    std::atomic<int> calls{0};
    executor = [&](int64_t) {
        if (calls++ == 0) {
            taken.count_down();
            release.wait();
        }
    };
    startServer(1, 1);
    services->taskService->Start();  // recovery would queue the first task a second time
    const std::string key = saveProject(projectBody()).project.WebhookKey;
    deliver(key, "push", pushBody(sha(1)));
    taken.wait();
    deliver(key, "push", pushBody(sha(2)));
    auto third = std::async(std::launch::async, [&] { return deliver(key, "push", pushBody(sha(3))); });
    EXPECT_EQ(third.wait_for(200ms), std::future_status::timeout);
    // The worker finishes the first ID and takes the second, which frees the one place for the
    // third.
    release.count_down();
    EXPECT_EQ(third.get().status, 202);
    // Stops the worker while the latches and the counter, which the executor uses by reference,
    // still exist.
    services->taskService->Shutdown(std::chrono::steady_clock::now() + 10s);
}

// Shutdown answers with a text: empty when all work has ended, kReviewStopTimeout when the
// runner's own stop wait ran out, and kDeadlineExceeded when the caller's deadline came first.
TEST_P(ReviewIntakeTest, ShutdownOutcomes) {
    startServer(0, 1);
    auto& runner = *services->taskService->runner();
    auto soon = [] { return std::chrono::steady_clock::now() + 10s; };
    EXPECT_EQ(runner.Shutdown(soon()), "");  // never started

    review::TaskRunner idle;
    idle.Start();
    EXPECT_EQ(idle.Shutdown(soon()), "");
    EXPECT_EQ(idle.Shutdown(soon()), "");

    // Declared before the runner, so they are destroyed after it and the executor's references
    // stay valid.
    std::latch busy(1), release(1);
    review::TaskRunner stuck;
    stuck.setExecutor([&](int64_t) {
        busy.count_down();
        release.wait();
    });
    stuck.setStopWait(100ms);
    // Start was not called on this runner; the wait below ends only because Enqueue gets a worker
    // going by itself.
    stuck.Enqueue(1);
    busy.wait();
    // The shorter limit decides the answer. Here the stop wait of 100 ms ends before the 10 s
    // deadline; in the next call the 10 ms deadline ends before the stop wait, and in the third it
    // has already passed.
    EXPECT_EQ(stuck.Shutdown(soon()), review::kReviewStopTimeout);
    EXPECT_EQ(stuck.Shutdown(std::chrono::steady_clock::now() + 10ms), ai::kDeadlineExceeded);
    EXPECT_EQ(stuck.Shutdown(std::chrono::steady_clock::now() - 1s), ai::kDeadlineExceeded);
    release.count_down();
    // A shutdown that timed out can be repeated, and it succeeds once the executor has returned.
    EXPECT_EQ(stuck.Shutdown(soon()), "");
}

// One worker and one queue place cannot hold four IDs at once, so recovery has to keep feeding
// them in as the worker takes them.
TEST_P(ReviewIntakeTest, StartRequeuesMoreUnfinishedTasksThanTheQueueHolds) {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int64_t> seen;
    executor = [&](int64_t id) {
        std::lock_guard lock(mu);
        seen.push_back(id);
        cv.notify_all();
    };
    startServer(1, 1);
    std::vector<int64_t> ids;
    // Tasks 0 and 2 are queued, 1 and 3 running. A running task found at start has no worker any
    // more, so it is set back to queued and run again.
    for (int i = 0; i < 4; ++i) ids.push_back(addTask(7, i % 2 ? review::kTaskRunning : review::kTaskQueued, "k" + std::to_string(i)));
    addTask(7, review::kTaskSucceeded, "done");
    services->taskService->Start();
    // The test's executor leaves the status alone, so what is read here is what recovery wrote.
    for (int64_t id : ids) EXPECT_EQ(task(id).Status, "queued");
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return seen.size() == ids.size(); }));
    // Only the set of IDs is compared, not the order in which they ran. The succeeded task must
    // not be among them.
    std::sort(seen.begin(), seen.end());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(seen, ids);
}

TEST_P(ReviewIntakeTest, RetryAndTaskList) {
    startServer();
    int64_t failed = addTask(7, review::kTaskFailed, "f");
    // The error and the finish time are filled in so that the retry can be seen to clear them; the
    // head is for the keyword search below.
    db().query<review::Task>().whereEq("id", failed).update(
        {{"error_message", "boom"}, {"finished_at", int64_t{5}}, {"head_sha", "abcdef1234567"}});
    int64_t done = addTask(7, review::kTaskSucceeded, "s");
    auto& tasks = *services->taskService;
    EXPECT_TRUE(tasks.Retry({failed}));
    auto t = task(failed);
    EXPECT_EQ(t.Status, "queued");
    EXPECT_EQ(t.ErrorMessage, "");
    EXPECT_EQ(t.FinishedAt, 0);
    // The first has succeeded, the second is queued again since the retry above, and 123 stands
    // for an ID that is neither. All three get the same refusal.
    for (int64_t id : {done, failed, int64_t{123}})
        EXPECT_EQ(errorOf([&] { tasks.Retry({id}); }), "仅失败或忽略的任务可以重试") << id;
    EXPECT_EQ(errorOf([&] { tasks.Retry({0}); }), "任务 ID 不能为空");

    review::TaskPageParams page;
    // The keyword is only the start of the stored head abcdef1234567, so part of a commit ID is
    // enough to find a task.
    page.Keyword = "abcdef12";
    auto found = tasks.Page(page);
    ASSERT_EQ(found.Total, 1);
    EXPECT_EQ(found.Records[0].ID, failed);
    // Findings go out as a text that holds JSON, not as a JSON array, so a reader has to parse
    // them once more.
    auto row = nlohmann::json(found.Records[0]);
    EXPECT_TRUE(row["findings"].is_string());
    EXPECT_EQ(row["attempt"], 0);
}

DV_ALL_DATABASES(ReviewIntakeTest);

}  // namespace
}  // namespace dv::test
