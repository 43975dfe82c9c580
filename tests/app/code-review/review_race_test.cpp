// Two requests at once on what rests on a review project, each held open at
// a seam between the first one's check and its write: the outcome is the one
// that an order of the two gives, and no task of a deleted project is queued.
#include <functional>
#include <string>
#include <vector>

#include "review_fixture.h"
#include "support/let_in.h"
#include "test_util.h"

namespace dv::test {
namespace {

using test::errorOf;

// Since queued IDs go nowhere, a task keeps the status that the two requests left. The one pair
// that needs a run calls the executor itself.
class ReviewRaceTest : public ReviewTest {
protected:
    void SetUp() override {
        ReviewTest::SetUp();
        // Queued IDs are dropped: a worker would fetch over the network.
        executor = [](int64_t) {};
    }
};

// Each pair goes through the same steps: setup makes a project, the first request is stopped at
// its seam, the second is let in, and check reads what both left behind. The pairs share one
// database, so each works on its own project and counts only that project's rows.
TEST_P(ReviewRaceTest, PairsSettleAsOneOrderGives) {
    startServer();
    // These two are needed for their seams, the points at which a request can be held: one inside
    // project writes, one inside the webhook's task insert.
    auto& projects = *services->projects;
    auto& tasks = *services->tasks;
    const std::string kGone = "评审项目不存在或已禁用";

    // Carries results from the requests to the check. An empty error text means the call went
    // through. Which fields are filled depends on the pair.
    struct State {
        int64_t id = 0;
        std::string key;
        int64_t task = 0;
        std::string first, second;  // error texts
        nlohmann::json firstAnswer, secondAnswer;
        std::string rotated;
    };
    auto body = [](const State& s, const std::string& name) {
        auto b = projectBody();
        b["name"] = name;
        // With an ID the save edits the project; without one it creates a new project, as in
        // setup.
        if (s.id != 0) b["id"] = std::to_string(s.id);
        return b;
    };
    auto newProject = [&](State& s, const std::string& name) {
        auto saved = saveProject(body(s, name)).project;
        s.id = saved.ID;
        s.key = saved.WebhookKey;
    };
    auto tasksOf = [&](const State& s) { return db().query<review::Task>().where("project_id = ?", s.id).count(); };
    // Gives the refusal text, or an empty text when the project was deleted.
    auto remove = [&](const State& s) {
        return errorOf([&] { services->projectService->Delete({s.id}); });
    };

    struct Pair {
        const char* name;
        RaceSeam* seam;  // where the first request is held
        // Tells holdAndLetIn whether the first request holds a lock at its seam. In the table the
        // deletes and the edit do, and the webhooks do not.
        bool firstHoldsLock;
        std::function<void(State&)> setup, first, second, check;
    };
    const Pair pairs[] = {
        {"a webhook, and a delete between its read of the project and its insert", &tasks.seam,
         LetIn::kFirstHoldsNothing, [&](State& s) { newProject(s, "p1"); },
         [&](State& s) { s.firstAnswer = jsonOf(deliver(s.key, "push", pushBody(sha(1)))); },
         [&](State& s) { s.second = remove(s); },
         [&](State& s) {
             // The delete sees no pending task and goes through. The webhook read the project
             // while it was live, so it has to look again when it inserts, or a task would be
             // queued for a project that is gone.
             EXPECT_EQ(s.second, "");
             EXPECT_EQ(s.firstAnswer.value("msg", ""), kGone) << s.firstAnswer.dump();
             EXPECT_EQ(tasksOf(s), 0);
         }},
        {"a delete, and a webhook between its look for pending tasks and its write", &projects.seam,
         LetIn::kFirstHoldsLock, [&](State& s) { newProject(s, "p2"); },
         [&](State& s) { s.first = remove(s); },
         [&](State& s) { s.secondAnswer = jsonOf(deliver(s.key, "push", pushBody(sha(2)))); },
         [&](State& s) {
             // The delete got in first, so the delivery must find the project gone although it
             // came before the delete had written.
             EXPECT_EQ(s.first, "");
             EXPECT_EQ(s.secondAnswer.value("msg", ""), kGone) << s.secondAnswer.dump();
             EXPECT_EQ(tasksOf(s), 0);
         }},
        // The worker runs the retried task at once: it must not find the
        // project live (disabled here, so that a live one would be seen as
        // "ignored" without fetching anything).
        {"a delete, and a retry with its run between its look for pending tasks and its write",
         &projects.seam, LetIn::kFirstHoldsLock,
         [&](State& s) {
             newProject(s, "p3");
             db().query<review::Project>().whereEq("id", s.id).update({{"status", 2}});
             // A failed task is not pending, so it does not stop the delete, and it is one that
             // Retry accepts.
             s.task = addTask(s.id, review::kTaskFailed, "k3");
         },
         [&](State& s) { s.first = remove(s); },
         [&](State& s) {
             s.second = errorOf([&] { services->taskService->Retry({s.task}); });
             // Run by hand, because the ID that Retry queues is dropped by the executor set in
             // SetUp.
             services->executor->execute(s.task);
         },
         [&](State& s) {
             EXPECT_EQ(s.first, "");
             // The retry itself succeeds, since tasks outlive their project. The run then fails
             // because the project row cannot be found; a status of "ignored" would mean that it
             // had still seen the project.
             EXPECT_EQ(s.second, "");
             auto t = task(s.task);
             EXPECT_EQ(t.Status, review::kTaskFailed);
             EXPECT_EQ(t.ErrorMessage, "record not found");
         }},
        // Either order holds: refused with no task, or queued (a worker then
        // ignores it, "项目已禁用").
        {"a webhook, and the project disabled between its read and its insert", &tasks.seam,
         LetIn::kFirstHoldsNothing, [&](State& s) { newProject(s, "p4"); },
         [&](State& s) { s.firstAnswer = jsonOf(deliver(s.key, "push", pushBody(sha(4)))); },
         [&](State& s) {
             // Disabling is an ordinary save of the same project with status 2.
             auto b = body(s, "p4");
             b["status"] = 2;
             s.second = errorOf([&] { saveProject(b); });
         },
         [&](State& s) {
             EXPECT_EQ(s.second, "");
             bool refused = s.firstAnswer.value("msg", "") == kGone;
             EXPECT_TRUE(refused || s.firstAnswer["data"].value("status", "") == review::kTaskQueued)
                 << s.firstAnswer.dump();
             // The answer and the table must agree: a refused delivery leaves no row, an accepted
             // one exactly one.
             EXPECT_EQ(tasksOf(s), refused ? 0 : 1);
         }},
        // The rotation's answer is the secret that verifies from then on.
        {"an edit, and a secret rotation between its read of the stored secrets and its write",
         &projects.seam, LetIn::kFirstHoldsLock, [&](State& s) { newProject(s, "p5"); },
         [&](State& s) {
             auto b = body(s, "p5 renamed");
             // An edit without a secret keeps the stored one. If it wrote back the secret it had
             // read before the rotation, the rotation would be lost.
             b.erase("webhookSecret");
             s.first = errorOf([&] { saveProject(b); });
         },
         [&](State& s) {
             auto b = body(s, "p5");
             b.erase("webhookSecret");
             b["rotateWebhookSecret"] = true;
             s.second = errorOf([&] { s.rotated = saveProject(b).webhookSecret; });
         },
         [&](State& s) {
             EXPECT_EQ(s.first, "");
             // Without a successful rotation there is no secret to compare, so the check ends
             // here.
             ASSERT_EQ(s.second, "");
             EXPECT_EQ(vault->Decrypt(db().getById<review::Project>(s.id).WebhookSecret), s.rotated);
         }},
        {"two deliveries of one change under two delivery IDs", &tasks.seam, LetIn::kFirstHoldsNothing,
         [&](State& s) { newProject(s, "p6"); },
         [&](State& s) { s.firstAnswer = jsonOf(deliver(s.key, "push", pushBody(sha(6)), "d-6a")); },
         [&](State& s) { s.secondAnswer = jsonOf(deliver(s.key, "push", pushBody(sha(6)), "d-6b")); },
         [&](State& s) {
             // The second delivery inserts its task while the first is held. The first must then
             // find that task at its own insert and answer as the duplicate, so the flags are the
             // reverse of the order in which the requests began.
             EXPECT_EQ(tasksOf(s), 1);
             EXPECT_EQ(s.firstAnswer["data"]["taskId"], s.secondAnswer["data"]["taskId"]) << s.firstAnswer.dump();
             EXPECT_EQ(s.firstAnswer["data"]["duplicate"], true);
             EXPECT_EQ(s.secondAnswer["data"]["duplicate"], false);
         }},
        {"two deliveries of one event", &tasks.seam, LetIn::kFirstHoldsNothing,
         [&](State& s) { newProject(s, "p7"); },
         [&](State& s) { s.firstAnswer = jsonOf(deliver(s.key, "push", pushBody(sha(7)), "d-7")); },
         [&](State& s) { s.secondAnswer = jsonOf(deliver(s.key, "push", pushBody(sha(7)), "d-7")); },
         [&](State& s) {
             // Here both carry the delivery ID d-7, so they also share one event key. The outcome
             // must be the same as for two IDs: one task, named in both answers.
             EXPECT_EQ(tasksOf(s), 1);
             EXPECT_EQ(s.firstAnswer["data"]["taskId"], s.secondAnswer["data"]["taskId"]) << s.firstAnswer.dump();
             EXPECT_EQ(s.firstAnswer["data"]["duplicate"], true);
         }},
        // Either order holds: the save refused, or saved and then deleted.
        {"a delete, and a channel save between its look for pending tasks and its write", &projects.seam,
         LetIn::kFirstHoldsLock, [&](State& s) { newProject(s, "p8"); },
         [&](State& s) { s.first = remove(s); },
         [&](State& s) {
             s.second = errorOf([&] {
                 services->pushChannelService->Save(
                     {s.id, {{0, "wecom_robot", "", true, {{"webhookUrl", "https://robot.example/send"}}}}});
             });
         },
         [&](State& s) {
             EXPECT_EQ(s.first, "");
             EXPECT_TRUE(s.second == "record not found" || s.second == "") << s.second;
             // Whichever order came about, no channel may be left behind for a deleted project.
             EXPECT_EQ(db().query<review::PushChannel>().where("project_id = ?", s.id).count(), 0);
         }},
    };
    for (const auto& p : pairs) {
        // Adds the pair's name to a failure message, as the checks are shared code in a loop.
        SCOPED_TRACE(p.name);
        // A new State for each pair, so that an answer left from the pair before cannot satisfy a
        // check.
        State s;
        p.setup(s);
        // Both requests must have ended when this returns, because check reads the fields that
        // they write.
        holdAndLetIn(db(), kind(), *p.seam, p.firstHoldsLock, [&] { p.first(s); }, [&] { p.second(s); });
        p.check(s);
    }
}

DV_ALL_DATABASES(ReviewRaceTest);

}  // namespace
}  // namespace dv::test
