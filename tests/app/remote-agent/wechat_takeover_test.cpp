// A conversation handed to a WeChat contact: the routes that start and stop
// it, the contact's text becoming turns, replies and offline notices through
// the fake iLink platform, recorded messages and their races, on every
// database.
#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "app/apps/wechat-bot/service/bot_service.h"
#include "app/apps/wechat-bot/service/runtime.h"
#include "app/wechat-bot/wechat_fixture.h"
#include "config/config.h"
#include "remote_agent_fixture.h"
#include "support/lock_waits.h"

namespace dv::test {
namespace {

using json = nlohmann::json;
using namespace remoteagent;

// In milliseconds, 86,400,000. A contact silent for exactly this long is refused a takeover, while
// one second less is accepted.
constexpr int64_t kDay = 24LL * 3600 * 1000;

// The remote agent's routes and services with the WeChat bot's runtime and
// service beside them, wired as the assembly wires them, against the fake
// iLink platform. Both sides read the one injected clock.
class WechatTakeover : public RemoteAgentTest {
protected:
    // Joins the two sides with three callbacks: inbound and outbound bot messages go to the
    // conversation service, and takeover replies go back out through the bot service.
    void SetUp() override {
        RemoteAgentTest::SetUp();
        // The base SetUp may have returned early with services still null, and they are
        // dereferenced below.
        if (IsSkipped() || HasFatalFailure()) return;
        migrate<wechat::Bot, wechat::Contact, wechat::Message>();
        config_.set([&](config::Server& c) { c.wechatBot.ilinkBaseUrl = fake.url(); });
        auto now = [c = clock] { return c->load(); };
        runtime = std::make_shared<wechat::Runtime>(vault, now);
        bots = std::make_shared<wechat::BotService>(vault, runtime, now);
        // A shared pointer copied into both handlers, so the conversation service lives as long as
        // the bot service that calls it.
        auto conversations = services->conversationService;
        bots->SetInboundHandler([conversations](int64_t bot, const std::string& user, const std::string& text) {
            conversations->HandleWechatInbound(bot, user, text);
        });
        bots->SetOutboundHandler([conversations](int64_t bot, const std::string& user, const std::string& text) {
            conversations->HandleWechatOutbound(bot, user, text);
        });
        // Captures a raw pointer on purpose: the bot service's handlers already own the
        // conversation service, and a shared pointer back would form a cycle that keeps both
        // alive. The pointer is good until bots is reset in TearDown.
        conversations->SetTakeoverSender([b = bots.get()](std::chrono::steady_clock::time_point deadline, int64_t bot,
                                                          const std::string& user, const std::string& text) {
            // The caller's deadline becomes the context's deadline, so the send is bounded by the
            // same point in time.
            b->SendTakeover(llm::Context().withDeadline(deadline), bot, user, text);
        });
    }
    void TearDown() override {
        // The bots' tasks call into the conversation service: they stop first.
        if (runtime) runtime->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
        // Stops the server while bots still exists, because requests handled until then can reach
        // it through the raw pointer in the takeover sender.
        RemoteAgentTest::TearDown();
        bots.reset();
        runtime.reset();
    }

    ConversationService& conversations() { return *services->conversationService; }

    // A stored bot; `live` also connects it to the fake and waits until it
    // is ONLINE.
    wechat::Bot addBot(const std::string& botId, const std::string& token, bool live = true,
                       std::string_view status = wechat::kStatusOnline, bool enabled = true) {
        wechat::Bot b;
        b.Name = "bot " + botId;
        b.BotID = botId;
        // Stored encrypted with the same vault that the runtime and the bot service were given, so
        // they can read it back.
        b.BotToken = vault->Encrypt(token);
        b.BaseURL = fake.url();
        b.Status = status;
        b.Enabled = enabled;
        db().create(b);
        // Without live, just the row exists and no task polls the fake. That is enough for tests
        // that read the stored status or call the services directly.
        if (live) {
            runtime->StartBot(b.ID);
            EXPECT_TRUE(fake.waitFor([&] { return db().getById<wechat::Bot>(b.ID).Status == wechat::kStatusOnline; },
                                     std::chrono::seconds(10)));
        }
        // Holds the ID and the values as inserted; status changes made by the runtime are seen by
        // reading the row again.
        return b;
    }
    // A contact whose last message is `ageMs` old by the clock.
    void addContact(int64_t botId, const std::string& user, int64_t ageMs, const std::string& token = "ctx-token") {
        // The age is subtracted from the injected clock, so an ageMs of 0 means a message sent at
        // the clock's present time.
        storeContact(db(), *vault, botId, user, clock->load() - ageMs, token);
    }
    // The contact writes to the bot; returns once the bot's task has stored
    // the message and handed it on (it is polling again).
    void contactWrites(const std::string& token, const std::string& user, const std::string& text,
                       const std::string& contextToken = "ctx-token") {
        // Numbers are unique within a test, so the lookup below finds this message and not an
        // earlier one with the same text.
        int64_t id = ++nextMessageId;
        fake.queue(token, textMessage(id, user, text, contextToken));
        ASSERT_TRUE(fake.waitFor(
            [&] {
                // The stored row alone is not enough, as the handler may still be running. An open
                // poll shows that the bot's task has finished with the message and come back for
                // more.
                return db().query<wechat::Message>().whereEq("external_message_id", std::to_string(id)).exists() &&
                       fake.openPolls(token) == 1;
            },
            std::chrono::seconds(10)))
            << text;
    }
    // Creates a new conversation on each call, so calling it twice with one key gives two
    // conversations of the same agent.
    std::string conversationFor(const std::string& agentKey) {
        auto e = admin("conversation/create", {{"agentId", std::to_string(stored(agentKey).ID)}, {"cliType", "CODEX"}});
        EXPECT_TRUE(e.ok()) << e.raw;
        return e.data.value("id", "");
    }
    Envelope start(const std::string& conversation, int64_t botId, const std::string& user) {
        return admin("conversation/takeover/start",
                     {{"id", conversation}, {"botId", std::to_string(botId)}, {"userId", user}});
    }
    Envelope stop(const std::string& conversation) { return admin("conversation/takeover/stop", {{"id", conversation}}); }
    // Sorted by sequence, so tests can refer to rows by position and take back() as the latest.
    std::vector<Message> messagesOf(const std::string& conversation) {
        return db().query<Message>().whereEq("conversation_id", std::stoll(conversation)).orderBy("sequence").all();
    }
    // (to_user_id, context_token, text) of every message the fake was sent.
    struct Sent {
        std::string user, contextToken, text;
        bool operator==(const Sent&) const = default;
    };
    // Built from the requests the fake has received so far, including those it was scripted to
    // answer with an error. A failed delivery therefore still counts here.
    std::vector<Sent> sent() {
        std::vector<Sent> out;
        for (const auto& r : fake.requests(FakeILink::kSendMessage)) {
            auto msg = r.json()["msg"];
            out.push_back({msg.value("to_user_id", ""), msg.value("context_token", ""),
                           msg["item_list"][0]["text_item"].value("text", "")});
        }
        return out;
    }
    // Expects the name already quoted and escaped, with its surrounding quotation marks, and
    // inserts it as it stands.
    static std::string notice(const std::string& quotedName) {
        return "Agent " + quotedName + " 已离线，当前接管会话暂时无法处理新消息，请等待 Agent 恢复在线。";
    }

    // Declared before the runtime and the bot service, so it is destroyed after them and their
    // requests have somewhere to go until then.
    FakeILink fake;
    std::shared_ptr<SwitchableVault> vault = std::make_shared<SwitchableVault>();
    ConfigOverride config_;
    std::shared_ptr<wechat::Runtime> runtime;
    std::shared_ptr<wechat::BotService> bots;
    int64_t nextMessageId = 0;
};

// Follows a turn all the way round: the contact's text arrives through the fake, the agent polls
// it as a command, and the agent's result goes back to the contact as a message.
TEST_P(WechatTakeover, TheContactDrivesTurnsAndHearsTheirOutcome) {
    FakeAgent agent = onlineAgent("coder");
    std::string conv = conversationFor("coder");
    auto bot = addBot("bot-1", "tok-1");

    // Not yet handed over: the contact's text touches no conversation.
    contactWrites("tok-1", "wx-alice", "hello", "ctx-1");
    EXPECT_TRUE(messagesOf(conv).empty());

    // The contact ID is padded with spaces to show that start trims it; the answer below has it
    // without them.
    auto started = start(conv, bot.ID, " wx-alice ");
    ASSERT_TRUE(started.ok()) << started.raw;
    EXPECT_EQ(started.data["controlMode"], "WECHAT");
    EXPECT_EQ(started.data["wechatBotId"], std::to_string(bot.ID));
    EXPECT_EQ(started.data["wechatUserId"], "wx-alice");
    EXPECT_EQ(started.data["wechatTakeoverAt"], kStart);
    EXPECT_EQ(admin("conversation/message/send", {{"conversationId", conv}, {"content", "from the web"}}).msg,
              "该会话已由微信 Bot 接管，Web 端已暂停控制");

    // Each of the contact's texts is a turn; COMPLETED and FAILED outcomes
    // are sent back with the contact's latest context token, PAUSED and
    // CANCELLED ones are not.
    struct Case {
        const char* name;
        json result;
        bool pauseFirst;
        std::optional<std::string> reply;
    } cases[] = {
        {"success", {{"success", true}, {"content", "built: ok"}}, false, "built: ok"},
        {"failure", {{"success", false}, {"errorMessage", "exit 2"}}, false, "Agent 执行失败：exit 2"},
        {"failure without a text", {{"success", false}, {"errorMessage", ""}}, false, "Agent 执行失败："},
        {"cancelled", {{"cancelled", true}}, false, std::nullopt},
        {"paused", {{"paused", true}}, true, std::nullopt},  // last: a paused task blocks the conversation
    };
    // Number of messages expected so far. It goes 1, 2, 3 over the first three cases and stays at
    // 3 for the cancelled and paused ones.
    size_t replies = 0;
    for (const auto& c : cases) {
        // A different context token for each case, such as "ctx-success", so a reply sent with an
        // earlier token would fail the comparison.
        std::string context = std::string("ctx-") + c.name;
        // The padding must be gone from the stored message: "  do success  " is kept as "do
        // success".
        contactWrites("tok-1", "wx-alice", std::string("  do ") + c.name + "  ", context);
        auto dispatch = agent.poll(5);
        ASSERT_TRUE(dispatch.ok() && dispatch.data.is_object()) << c.name << dispatch.raw;
        std::string m = dispatch.data["assistantMessageId"];
        auto user = db().getById<Message>(std::stoll(dispatch.data["userMessageId"].get<std::string>()));
        EXPECT_EQ(user.CreatedBy, "wechat-bot") << c.name;
        EXPECT_EQ(user.Content, std::string("do ") + c.name) << c.name;
        // Checks the end of the prompt alone, so whatever precedes the new message is left open.
        EXPECT_TRUE(dispatch.data["prompt"].get<std::string>().ends_with(std::string("User:\ndo ") + c.name)) << c.name;
        // A pause is requested by the administrator after the agent has acknowledged the command,
        // and the agent's result then confirms it.
        if (c.pauseFirst) {
            ASSERT_TRUE(agent.ack(dispatch.data["commandId"]).ok());
            ASSERT_TRUE(admin("conversation/task/pause", {{"messageId", m}}).ok());
        }
        ASSERT_TRUE(agent.result(m, c.result).ok()) << c.name;
        if (c.reply) ++replies;
        // Read without waiting, which also requires the reply to have gone out before the result
        // request was answered.
        auto got = sent();
        ASSERT_EQ(got.size(), replies) << c.name;
        if (c.reply) EXPECT_EQ(got.back(), (Sent{"wx-alice", context, *c.reply})) << c.name;
    }
    // The replies are the bot's outbound messages, not extra conversation rows.
    EXPECT_EQ(messagesOf(conv).size(), 2 * std::size(cases));
}

TEST_P(WechatTakeover, StartAndStopRefusalsRenewalAndMoves) {
    createAgent("keeper");
    std::string conv = conversationFor("keeper");
    std::string other = conversationFor("keeper");
    // These bots are rows without a running task, so their statuses stay as set here and the
    // refusals can be told apart.
    auto bot = addBot("bot-s", "tok-s", false);
    auto disabled = addBot("bot-d", "tok-d", false, wechat::kStatusOnline, false);
    auto connecting = addBot("bot-c", "tok-c", false, wechat::kStatusConnecting);
    // The clock does not move during the table of cases, so these ages are exact, including the
    // one right on the 24-hour limit.
    addContact(bot.ID, "fresh", 1000);
    addContact(bot.ID, "day-old", kDay);
    addContact(bot.ID, "almost", kDay - 1000);
    addContact(bot.ID, "bob", 0);
    addContact(disabled.ID, "fresh", 0);
    addContact(connecting.ID, "fresh", 0);

    struct Case {
        const char* name;
        json body;
        std::string msg;  // "" = accepted
    } cases[] = {
        {"no conversation", {{"id", "0"}, {"botId", std::to_string(bot.ID)}, {"userId", "fresh"}}, "会话、Bot 和联系人不能为空"},
        {"no bot", {{"id", conv}, {"botId", "0"}, {"userId", "fresh"}}, "会话、Bot 和联系人不能为空"},
        {"blank contact", {{"id", conv}, {"botId", std::to_string(bot.ID)}, {"userId", " \t"}}, "会话、Bot 和联系人不能为空"},
        {"unknown bot", {{"id", conv}, {"botId", "424242"}, {"userId", "fresh"}}, "微信 Bot 不存在"},
        {"disabled bot", {{"id", conv}, {"botId", std::to_string(disabled.ID)}, {"userId", "fresh"}}, "微信 Bot 当前不在线"},
        {"bot not online", {{"id", conv}, {"botId", std::to_string(connecting.ID)}, {"userId", "fresh"}}, "微信 Bot 当前不在线"},
        {"unknown contact", {{"id", conv}, {"botId", std::to_string(bot.ID)}, {"userId", "nobody"}},
         "未找到联系人，请先让该用户向 Bot 发送消息"},
        {"exactly 24 h silent", {{"id", conv}, {"botId", std::to_string(bot.ID)}, {"userId", "day-old"}},
         "联系人会话已超过 24 小时，请先让该用户向 Bot 发送消息"},
        {"unknown conversation", {{"id", "424242"}, {"botId", std::to_string(bot.ID)}, {"userId", "fresh"}}, "record not found"},
        {"one second inside the day", {{"id", conv}, {"botId", std::to_string(bot.ID)}, {"userId", "almost"}}, ""},
    };
    // The accepted case has to be last: the refusals check that no conversation is in WECHAT mode.
    // It leaves conv held by "almost", which the steps below start from.
    for (const auto& c : cases) {
        auto e = admin("conversation/takeover/start", c.body);
        EXPECT_EQ(e.msg, c.msg.empty() ? "操作成功" : c.msg) << c.name << " " << e.raw;
        if (c.msg.empty()) continue;
        EXPECT_EQ(db().query<Conversation>().whereEq("control_mode", "WECHAT").count(), 0) << c.name;
    }
    // Two kinds of unusable body: text that is not JSON, and valid JSON that is an array instead
    // of an object.
    EXPECT_EQ(adminRaw("conversation/takeover/start", "{oops").msg, "Remote Agent 微信接管参数解析失败");
    EXPECT_EQ(adminRaw("conversation/takeover/stop", "[]").msg, "Remote Agent 停止微信接管参数解析失败");

    // Held: another conversation cannot take the contact; the same one
    // renews its start, or moves to another contact and frees this one.
    EXPECT_EQ(start(other, bot.ID, "almost").msg, "该微信联系人已被其他会话接管");
    // Moves the clock by 500 ms so that a renewed start time can be told from the original one.
    clock->store(kStart + 500);
    auto renewed = start(conv, bot.ID, "almost");
    ASSERT_TRUE(renewed.ok()) << renewed.raw;
    EXPECT_EQ(renewed.data["wechatTakeoverAt"], kStart + 500);
    auto moved = start(conv, bot.ID, "bob");
    EXPECT_EQ(moved.data["wechatUserId"], "bob");
    // Succeeds where the same request was refused above, which proves that moving conv to "bob"
    // released "almost".
    ASSERT_TRUE(start(other, bot.ID, "almost").ok());

    // While the agent answers a turn of any conversation, neither moves.
    db().query<Agent>().whereEq("agent_key", "keeper").update({{"current_message_id", 99}});
    EXPECT_EQ(start(conv, bot.ID, "fresh").msg, "Agent 正在响应时不能切换接管模式");
    EXPECT_EQ(stop(conv).msg, "Agent 正在响应时不能结束微信接管");
    // The refused start and stop must leave the row untouched, still with the contact it had
    // before.
    EXPECT_EQ(db().getById<Conversation>(std::stoll(conv)).WechatUserID, "bob");
    db().query<Agent>().whereEq("agent_key", "keeper").update({{"current_message_id", 0}});

    clock->store(kStart + 9000);
    auto stopped = stop(conv);
    ASSERT_TRUE(stopped.ok()) << stopped.raw;
    EXPECT_EQ(stopped.data["controlMode"], "WEB");
    // The takeover fields must be absent from the answer, not merely empty or null.
    EXPECT_FALSE(stopped.data.contains("wechatBotId"));
    EXPECT_FALSE(stopped.data.contains("wechatUserId"));
    EXPECT_FALSE(stopped.data.contains("wechatTakeoverAt"));
    EXPECT_EQ(stopped.data["updatedAt"], kStart + 9000);
    // Stopping in WEB mode succeeds and only stamps the row.
    clock->store(kStart + 12000);
    auto again = stop(conv);
    ASSERT_TRUE(again.ok()) << again.raw;
    EXPECT_EQ(again.data["updatedAt"], kStart + 12000);
    EXPECT_EQ(again.data["controlMode"], "WEB");
    EXPECT_EQ(stop("0").msg, "会话 ID 不能为空");
}

// A database failure during the contact or bot lookup answers as that
// failure (the driver names the table), not as an unknown contact or bot.
TEST_P(WechatTakeover, LookupOutagesAnswerAsTheDatabaseFailure) {
    createAgent("keeper");
    std::string conv = conversationFor("keeper");
    // Not live, so no bot task is using the tables that are dropped below.
    auto bot = addBot("bot-s", "tok-s", false);
    addContact(bot.ID, "fresh", 1000);

    // The bot table is still there, so the start gets past the bot and fails at the contact
    // lookup.
    db().exec("DROP TABLE dv_wechat_bot_contact");
    auto contact = start(conv, bot.ID, "fresh");
    EXPECT_NE(contact.msg, "未找到联系人，请先让该用户向 Bot 发送消息");
    EXPECT_NE(contact.msg.find("dv_wechat_bot_contact"), std::string::npos) << contact.raw;

    db().exec("DROP TABLE dv_wechat_bot");
    auto unknownBot = start(conv, bot.ID, "fresh");
    EXPECT_NE(unknownBot.msg, "微信 Bot 不存在");
    EXPECT_NE(unknownBot.msg.find("dv_wechat_bot"), std::string::npos) << unknownBot.raw;
    // Needed because "dv_wechat_bot" is also the beginning of "dv_wechat_bot_contact": without
    // this check, a failure of the contact lookup would satisfy the line above. It also shows that
    // the bot is looked up first.
    EXPECT_EQ(unknownBot.msg.find("dv_wechat_bot_contact"), std::string::npos) << unknownBot.raw;
    EXPECT_EQ(db().query<Conversation>().whereEq("control_mode", "WECHAT").count(), 0);
}

TEST_P(WechatTakeover, ParallelStartsForOneContactHaveOneWinner) {
    createAgent("racer");
    auto bot = addBot("bot-r", "tok-r", false);
    addContact(bot.ID, "wx-carol", 0);
    // Repeats the race with two new conversations a round, to give the threads several chances to
    // overlap.
    for (int round = 0; round < 4; ++round) {
        int64_t a = std::stoll(conversationFor("racer")), b = std::stoll(conversationFor("racer"));
        // Holds both threads until the second has arrived, so that neither start has finished
        // before the other begins.
        std::latch go(2);
        // One slot per thread, read after both joins, so no lock is needed.
        std::string errors[2];
        auto attempt = [&](int i, int64_t id) {
            go.arrive_and_wait();
            try {
                conversations().StartTakeover({id, bot.ID, "wx-carol"});
            } catch (const std::exception& e) {
                errors[i] = e.what();
            }
        };
        std::thread t1(attempt, 0, a), t2(attempt, 1, b);
        t1.join();
        t2.join();
        // The two empty() results differ exactly when one start failed and the other did not.
        EXPECT_NE(errors[0].empty(), errors[1].empty()) << round << ": " << errors[0] << " / " << errors[1];
        // The winner's string is empty, so the concatenation is the loser's message whichever
        // thread lost.
        EXPECT_EQ(errors[0] + errors[1], "该微信联系人已被其他会话接管") << round;
        auto holders = db().query<Conversation>().where("control_mode = ? AND wechat_user_id = ?", "WECHAT", "wx-carol").all();
        ASSERT_EQ(holders.size(), 1u) << round;
        // Frees the contact again; otherwise both starts in the next round would be refused.
        conversations().StopTakeover({holders[0].ID, 0, ""});
    }
}

// The contact's row is where two starts for one contact meet: while another
// transaction holds it both wait there, and once it is let go the second
// sees the first. Watched through PostgreSQL's lock waits; SQLite runs one
// writer at a time, and MariaDB's race is the one-winner test above.
TEST_P(WechatTakeover, StartsForOneContactWaitForItsRow) {
    if (kind() != DbKind::Postgres) GTEST_SKIP() << "lock waits are watched on PostgreSQL";
    createAgent("waiter");
    auto bot = addBot("bot-l", "tok-l", false);
    addContact(bot.ID, "wx-mae", 0);
    // Created before the row is locked, so that the waiters counted below are the starts
    // themselves.
    int64_t ids[2] = {std::stoll(conversationFor("waiter")), std::stoll(conversationFor("waiter"))};
    // The first latch tells the test that the row is locked; the second tells the holder to let it
    // go.
    std::latch locked(1), release(1);
    std::thread holder([&] {
        db().transaction([&](db::Tx& tx) {
            // The row lock lasts until the transaction ends, which is when this lambda returns
            // after the release.
            tx.query<wechat::Contact>().where("user_id = ?", "wx-mae").forUpdate().first();
            locked.count_down();
            release.wait();
        });
    });
    locked.wait();
    std::string errors[2];
    std::vector<std::thread> starts;
    for (int i = 0; i < 2; ++i) starts.emplace_back([&, i] {
        try {
            conversations().StartTakeover({ids[i], bot.ID, "wx-mae"});
        } catch (const std::exception& e) {
            errors[i] = e.what();
        }
    });
    // Kept in a variable and checked after the joins. Returning here would leave the holder
    // blocked and destroy threads that are still joinable, which terminates the program.
    bool waited = fake.waitFor([&] { return lockWaiters(db(), kind()) >= 2; },
                               std::chrono::seconds(20));
    release.count_down();
    holder.join();
    for (auto& t : starts) t.join();
    EXPECT_TRUE(waited) << "the starts did not wait for the contact's row";
    // One start must have succeeded and the other been refused, so the joined strings equal a
    // single refusal.
    EXPECT_EQ(errors[0] + errors[1], "该微信联系人已被其他会话接管") << errors[0] << " / " << errors[1];
    EXPECT_EQ(db().query<Conversation>().where("control_mode = ? AND wechat_user_id = ?", "WECHAT", "wx-mae").count(), 1);
}

// The agent posts two different results for one turn at the same moment. Both requests succeed,
// but one result is stored and the contact gets one reply.
TEST_P(WechatTakeover, TwoResultsAtOnceSendOneReply) {
    FakeAgent agent = onlineAgent("twice");
    std::string conv = conversationFor("twice");
    auto bot = addBot("bot-t", "tok-t");
    // The first text makes the contact known to the bot, which a start requires. It comes before
    // the takeover, so it does not become a turn.
    contactWrites("tok-t", "wx-dan", "hi");
    ASSERT_TRUE(start(conv, bot.ID, "wx-dan").ok());
    contactWrites("tok-t", "wx-dan", "run it");
    std::string m = agent.poll(5).data["assistantMessageId"];
    std::latch go(2);
    std::vector<std::thread> posts;
    for (int i = 0; i < 2; ++i) posts.emplace_back([&, i] {
        go.arrive_and_wait();
        // The contents differ, "answer 0" and "answer 1", so the stored message shows which result
        // was taken.
        EXPECT_TRUE(agent.result(m, {{"success", true}, {"content", "answer " + std::to_string(i)}}).ok());
    });
    for (auto& t : posts) t.join();
    auto got = sent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, db().getById<Message>(std::stoll(m)).Content);  // the result that won
    // A result that arrives after the turn has ended is still answered with success, but it must
    // not send anything.
    ASSERT_TRUE(agent.result(m, {{"success", true}, {"content", "late"}}).ok());
    EXPECT_EQ(sent().size(), 1u);
}

// Calls the repository directly, so that a takeover can be changed between its lookup and the
// recording that relies on it.
TEST_P(WechatTakeover, RecordingsFollowTheTakeoverTheyWereMadeUnder) {
    createAgent("scribe");
    std::string conv = conversationFor("scribe");
    auto bot = addBot("bot-w", "tok-w", false);
    addContact(bot.ID, "wx-erin", 0);
    addContact(bot.ID, "wx-finn", 0);
    ASSERT_TRUE(start(conv, bot.ID, "wx-erin").ok());
    auto& repo = conversations().repository();
    // Describes the takeover as it is now. The inbound and notice appends below take it as proof
    // of the takeover they belong to.
    auto snapshot = repo.FindTakeover(bot.ID, "wx-erin");
    ASSERT_TRUE(snapshot);
    EXPECT_FALSE(repo.FindTakeover(bot.ID, " wx-erin"));  // looked up as sent

    clock->store(kStart + 100);
    EXPECT_TRUE(repo.AppendTakeoverInbound("one", clock->load(), *snapshot));
    EXPECT_TRUE(repo.AppendTakeoverNotice("two", kCreatorSystem, clock->load(), *snapshot));
    // Takes the bot and contact instead of a snapshot, and so finds the current holder by itself.
    EXPECT_TRUE(repo.AppendTakeoverOutbound(bot.ID, "wx-erin", "three", clock->load()));
    auto rows = messagesOf(conv);
    ASSERT_EQ(rows.size(), 3u);
    struct Row {
        std::string role, by, content;
        int64_t sequence;
        bool operator==(const Row&) const = default;
    };
    // Collects the fields that differ between rows for one comparison; the fields they share are
    // checked inside the loop.
    std::vector<Row> got;
    for (const auto& r : rows) {
        got.push_back({r.Role, r.CreatedBy, r.Content, r.Sequence});
        EXPECT_EQ(r.Status, "COMPLETED");
        EXPECT_EQ(r.AgentID, stored("scribe").ID);
        EXPECT_EQ(r.CreatedAt, kStart + 100);
        EXPECT_EQ(r.UpdatedAt, kStart + 100);
    }
    EXPECT_EQ(got, (std::vector<Row>{{"USER", "wechat-bot", "one", 1},
                                     {"ASSISTANT", "system", "two", 2},
                                     {"ASSISTANT", "wechat-bot", "three", 3}}));
    EXPECT_EQ(db().getById<Conversation>(std::stoll(conv)).LastMessageAt, kStart + 100);

    // A move or a stop between the lookup and the recording writes nothing.
    ASSERT_TRUE(start(conv, bot.ID, "wx-finn").ok());
    // The conversation is still under takeover, but now with wx-finn, so the snapshot for wx-erin
    // no longer applies.
    EXPECT_FALSE(repo.AppendTakeoverInbound("late", clock->load(), *snapshot));
    ASSERT_TRUE(stop(conv).ok());
    EXPECT_FALSE(repo.AppendTakeoverNotice("late", kCreatorSystem, clock->load(), *snapshot));
    // After the stop no conversation is held by wx-erin, so there is nothing to record the text
    // in.
    EXPECT_FALSE(repo.AppendTakeoverOutbound(bot.ID, "wx-erin", "late", clock->load()));
    EXPECT_EQ(messagesOf(conv).size(), 3u);
}

TEST_P(WechatTakeover, AnOfflineAgentIsAnnouncedToEveryHeldContact) {
    FakeAgent agent = onlineAgent("night");
    // Quotes, a backslash and a line feed are escaped in the notice.
    db().query<Agent>().whereEq("agent_key", "night").update({{"name", "Build \"A\"\\ 1\nline"}});
    // The expected form of the name: surrounding quotation marks, a backslash before each inner
    // quote and backslash, and the line feed written as \n.
    const std::string quoted = "\"Build \\\"A\\\"\\\\ 1\\nline\"";
    std::string older = conversationFor("night"), newer = conversationFor("night");
    auto bot = addBot("bot-n", "tok-n");
    // These tokens are replaced when each contact writes again below with the default "ctx-token",
    // which is why the notices are expected to carry that one.
    contactWrites("tok-n", "wx-gus", "hi", "ctx-gus");
    contactWrites("tok-n", "wx-hal", "hi", "ctx-hal");
    ASSERT_TRUE(start(older, bot.ID, "wx-gus").ok());
    // Gives the second takeover a later start time, so the expected order of the notices is well
    // defined.
    clock->store(kStart + 1000);
    ASSERT_TRUE(start(newer, bot.ID, "wx-hal").ok());

    // Busy with gus's turn: hal's text is neither recorded nor answered.
    contactWrites("tok-n", "wx-gus", "work");
    // The agent has not polled yet: a queued turn is enough to make it BUSY.
    ASSERT_EQ(stored("night").Status, "BUSY");
    contactWrites("tok-n", "wx-hal", "are you there");
    EXPECT_TRUE(messagesOf(newer).empty());
    EXPECT_TRUE(sent().empty());

    // BUSY to OFFLINE: one notice per takeover, the older first, each
    // recorded once delivered; the disconnect answers after both.
    ASSERT_TRUE(agent.disconnect().ok());
    // Compared straight after the disconnect, without waiting, since both deliveries are part of
    // answering it.
    EXPECT_EQ(sent(), (std::vector<Sent>{{"wx-gus", "ctx-token", notice(quoted)}, {"wx-hal", "ctx-token", notice(quoted)}}));
    auto last = [&](const std::string& conv) { return messagesOf(conv).back(); };
    EXPECT_EQ(last(older).Role, "ASSISTANT");
    EXPECT_EQ(last(older).CreatedBy, "system");
    EXPECT_EQ(last(older).Content, notice(quoted));
    // The single row is the notice; the text wx-hal sent while the agent was busy has left no
    // trace.
    EXPECT_EQ(messagesOf(newer).size(), 1u);
    EXPECT_EQ(last(newer).CreatedBy, "system");

    // While offline each text is recorded and answered with a fresh notice.
    contactWrites("tok-n", "wx-hal", "  still there?  ");
    // Row 0 is the notice from the disconnect, row 1 the new text with its padding trimmed, and
    // row 2 the second notice.
    auto rows = messagesOf(newer);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].Role, "USER");
    EXPECT_EQ(rows[1].CreatedBy, "wechat-bot");
    EXPECT_EQ(rows[1].Content, "still there?");
    EXPECT_EQ(rows[2].CreatedBy, "system");
    EXPECT_EQ(sent().size(), 3u);
    // A text that arrives while the agent is offline queues no command, so it is not run when the
    // agent returns.
    EXPECT_EQ(db().query<Command>().whereEq("conversation_id", std::stoll(newer)).count(), 0);
}

TEST_P(WechatTakeover, NoticesNameTheKeyOfAnUnnamedAgentAndOnlyFollowALiveAgent) {
    FakeAgent agent = onlineAgent("quiet-one");
    // A name made of spaces counts as no name, so the notice falls back to the agent key.
    db().query<Agent>().whereEq("agent_key", "quiet-one").update({{"name", "  "}});
    std::string conv = conversationFor("quiet-one");
    auto bot = addBot("bot-q", "tok-q");
    contactWrites("tok-q", "wx-ivy", "hi");
    ASSERT_TRUE(start(conv, bot.ID, "wx-ivy").ok());

    // A notice that cannot be delivered is not recorded.
    fake.script(FakeILink::kSendMessage, {.status = 500});
    // The disconnect itself succeeds although the platform answers the notice with status 500.
    ASSERT_TRUE(agent.disconnect().ok());
    // One request also means that the failed delivery was not tried again.
    EXPECT_EQ(fake.count(FakeILink::kSendMessage), 1u);
    EXPECT_TRUE(messagesOf(conv).empty());
    // The agent has to be online again first, because a notice follows a change to OFFLINE from a
    // live status.
    ASSERT_TRUE(agent.registerAgent().ok());
    ASSERT_TRUE(agent.disconnect().ok());
    // Counts the failed attempt as well, so the delivered notice is at index 1 while the
    // conversation holds one row.
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(sent()[1].text, notice("\"quiet-one\""));
    EXPECT_EQ(messagesOf(conv).size(), 1u);

    // DISABLED to OFFLINE is no departure.
    std::string id = std::to_string(stored("quiet-one").ID);
    // The agent is already offline here. Disabling and enabling it ends in OFFLINE again, and the
    // number of sent messages must stay at 2.
    ASSERT_TRUE(admin("agent/status", {{"id", id}, {"enabled", false}}).ok());
    ASSERT_TRUE(admin("agent/status", {{"id", id}, {"enabled", true}}).ok());
    EXPECT_EQ(stored("quiet-one").Status, "OFFLINE");
    EXPECT_EQ(sent().size(), 2u);
}

TEST_P(WechatTakeover, AdministratorsTextIsRecordedButTakeoverSendsAreNot) {
    createAgent("listener");
    std::string conv = conversationFor("listener");
    auto bot = addBot("bot-o", "tok-o");
    contactWrites("tok-o", "wx-jo", "hi");
    contactWrites("tok-o", "wx-kim", "hi");
    ASSERT_TRUE(start(conv, bot.ID, "wx-jo").ok());

    // The padding around the contact and the text is trimmed before the text is recorded.
    bots->Send({bot.ID, " wx-jo ", "  from the console  "});
    // This contact has written to the bot but no conversation holds it, so the text is delivered
    // and not recorded.
    bots->Send({bot.ID, "wx-kim", "not held"});
    // Goes out through the same platform but is not passed on as an administrator's text;
    // recording it here would duplicate output the conversation already has.
    bots->SendTakeover(llm::Context().withTimeout(std::chrono::seconds(5)), bot.ID, "wx-jo", "a takeover send");
    EXPECT_EQ(sent().size(), 3u);
    auto rows = messagesOf(conv);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Role, "ASSISTANT");
    EXPECT_EQ(rows[0].CreatedBy, "wechat-bot");
    EXPECT_EQ(rows[0].Content, "from the console");
    // A text from the administrator is a message to the contact, not a turn for the agent.
    EXPECT_EQ(db().query<Command>().count(), 0);
}

DV_ALL_DATABASES(WechatTakeover);

// Liveness firings run on threads of their own: an agent whose offline
// notice hangs does not hold up another agent's expiry.
class TakeoverLiveness : public RemoteAgentTest {};

TEST_P(TakeoverLiveness, AHangingNoticeNeverDelaysAnotherAgentsTimer) {
    std::latch release(1);
    std::atomic<int> hanging{0};
    // Replaces the delivery with one that blocks on the latch, so the liveness firing for the
    // first agent stays inside its notice.
    services->conversationService->SetTakeoverSender(
        [&](std::chrono::steady_clock::time_point, int64_t, const std::string&, const std::string&) {
            ++hanging;
            release.wait();
        });
    FakeAgent held = onlineAgent("held");
    auto e = admin("conversation/create", {{"agentId", std::to_string(stored("held").ID)}, {"cliType", "CODEX"}});
    // The takeover is written directly to the row. No bot or contact has to exist, because the
    // sender above does not look them up.
    db().query<Conversation>().whereEq("id", std::stoll(e.data["id"].get<std::string>())).update(
        {{"control_mode", "WECHAT"}, {"wechat_bot_id", 5}, {"wechat_user_id", "wx-lou"}});
    // Set after the first agent registered under the 30-second time-out, so its expiry is
    // scheduled again below with the shorter one.
    timeout->store(100);
    agents().scheduleLivenessTimeout(stored("held").ID, kStart);
    // Waits until the notice is really hanging, so the second agent's timer runs entirely while
    // the first is blocked.
    ASSERT_TRUE(eventually([&] { return hanging.load() == 1; }));
    FakeAgent free = onlineAgent("free");
    // Stored and not asserted at once, so that the latch is opened whatever the outcome and the
    // blocked firing can finish before the fixture is taken down.
    bool expired = eventually([&] { return stored("free").Status == "OFFLINE"; });
    release.count_down();
    EXPECT_TRUE(expired);
}

DV_ALL_DATABASES(TakeoverLiveness);

}  // namespace
}  // namespace dv::test
