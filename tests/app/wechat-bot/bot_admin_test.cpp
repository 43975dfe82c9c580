// QR binding and bot administration through the routes, against the fake
// platform.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "wechat_fixture.h"

using namespace dv;
using namespace std::chrono_literals;

namespace dv::test {

// Drives the bind and administration routes, and now and then the service directly, while a fake
// platform answers with scripted QR statuses and held polls. A bind starts with a code and a
// session id; each further poll takes the next scripted status until a confirmation stores the bot
// and starts its polling task. The checks then look at the route's answer, the stored row and the
// requests the platform received. Work in the runtime's tasks is awaited with eventually(),
// whereas a movable clock ages the bind sessions. The small rules for peer addresses and default
// names are tested first, without a database.
TEST(WechatPeerValues, BaseUrlsRedirectHostsAndNames) {
    struct Base {
        const char* peer;
        const char* configured;
        const char* want;
    } bases[] = {
        {"https://h/p", "https://ilink", "https://h/p"},
        {"http://h", "https://ilink", ""},  // plain HTTP only while the configured base is
        {"http://h", "http://127.0.0.1:9", "http://h"},
        {"https://u:p@h", "https://ilink", ""},
        {"ftp://h", "http://ilink", ""},
        {"h.example", "https://ilink", ""},
        {"https://", "https://ilink", ""},
        {"https://h/a b", "https://ilink", ""},
        {"", "https://ilink", ""},
    };
    for (const auto& b : bases) EXPECT_EQ(wechat::acceptedPeerBaseURL(b.peer, b.configured), b.want) << b.peer;

    // A redirect may carry a host and an optional port, nothing more. With a path, user part,
    // query, fragment, space or line break, the poll stays on the base it already had.
    struct Redirect {
        const char* host;
        const char* want;
    } redirects[] = {
        {"h:8443", "https://h:8443"},
        {"redirect.example", "https://redirect.example"},
        {"", "https://cur"},
        {"h/x", "https://cur"},
        {"u@h", "https://cur"},
        {"h?x", "https://cur"},
        {"h#x", "https://cur"},
        {"h x", "https://cur"},
        {"h\r\n", "https://cur"},
    };
    for (const auto& r : redirects) EXPECT_EQ(wechat::redirectPollBase("https://cur", r.host), r.want) << r.host;

    // The default name ends in the last six characters of the bot ID: "abc" is shorter and stays
    // whole, "123456" just fits, and "ilink-1234567" gives "234567".
    EXPECT_EQ(wechat::defaultBotName("abc"), "微信 Bot abc");
    EXPECT_EQ(wechat::defaultBotName("123456"), "微信 Bot 123456");
    EXPECT_EQ(wechat::defaultBotName("ilink-1234567"), "微信 Bot 234567");
}

// Adds nothing to its base; a suite name of its own lets the macro at the end of the file
// instantiate these tests.
class WechatBindTest : public WechatHttpTest {};

TEST_P(WechatBindTest, WalkThroughEveryStatus) {
    // One status is used up per poll, so the order here must match the polls below. The last one
    // confirms with the fake's own address as base URL.
    fake.qrStatuses({{{"status", "wait"}},
                     {{"status", "scaned"}},
                     {{"status", "scaned_but_redirect"}, {"redirect_host", ""}},
                     {{"status", "expired"}},
                     confirmed("ilink-bot-abcdef1", "new-tok", fake.url())});
    auto start = post("bind/start", {{"name", ""}});
    ASSERT_EQ(start.code, "1") << start.raw;
    EXPECT_EQ(start.data["qrCode"], "img-1");
    std::string id = start.data["sessionId"];
    EXPECT_EQ(id.size(), 32u);

    // Compares the whole object: while waiting, the answer has a status and neither a code nor a
    // bot.
    EXPECT_EQ(poll(id).data, nlohmann::json({{"status", "WAITING"}}));
    EXPECT_EQ(poll(id).data["status"], "SCANNED");
    EXPECT_EQ(poll(id).data["status"], "SCANNED");  // empty redirect host: base unchanged
    // Expiry does not end the session. The service fetches a fresh code in the same poll and
    // answers with its image, and the client keeps polling under the same id.
    auto expired = poll(id);
    EXPECT_EQ(expired.data["status"], "EXPIRED");
    EXPECT_EQ(expired.data["qrCode"], "img-2");
    auto statusCalls = fake.requests(dv::test::FakeILink::kQRStatus);
    // The poll that learned of the expiry still asked with the first code; the switch to qr-2
    // shows in the next request.
    EXPECT_EQ(statusCalls.back().query, "qrcode=qr-1");

    auto done = poll(id);
    ASSERT_EQ(done.data["status"], "CONFIRMED") << done.raw;
    EXPECT_EQ(fake.requests(dv::test::FakeILink::kQRStatus).back().query, "qrcode=qr-2");  // the new code
    const auto& bot = done.data["bot"];
    // The answer is built before the new task has reported in, so it says CONNECTING; the row
    // turns ONLINE a little later, which is why that is awaited below.
    EXPECT_EQ(bot["status"], "CONNECTING");
    EXPECT_EQ(bot["lastError"], "");
    // The bind was started with an empty name, so the last six characters of "ilink-bot-abcdef1"
    // are used.
    EXPECT_EQ(bot["name"], "微信 Bot bcdef1");
    EXPECT_EQ(bot["enabled"], true);
    EXPECT_EQ(bot["messageCount"], 0);
    EXPECT_EQ(bot["createdId"], idText(kCallerId));
    EXPECT_EQ(bot["createdBy"], "admin");
    for (const char* hidden : {"botToken", "webhookSecret", "syncBuf", "webhookKey"})
        EXPECT_FALSE(bot.contains(hidden)) << hidden;
    // Ids travel as JSON strings and must be parsed before they can be used as row ids.
    int64_t botId = std::stoll(bot["id"].get<std::string>());
    ASSERT_TRUE(eventually([&] { return this->bot(botId).Status == wechat::kStatusOnline; }));
    EXPECT_TRUE(eventually([&] { return fake.polls("new-tok") >= 1; }));
    EXPECT_EQ(this->bot(botId).BaseURL, fake.url());  // http accepted under an http base

    // Within 60 s the result is answered again without asking the platform.
    size_t calls = fake.count(dv::test::FakeILink::kQRStatus);
    auto again = poll(id);
    EXPECT_EQ(again.data["bot"]["id"], bot["id"]);
    EXPECT_EQ(fake.count(dv::test::FakeILink::kQRStatus), calls);
    // Then it is gone.
    clock->fetch_add(60001);
    // The clock has moved 60001 ms, one past the 60 seconds for which a confirmed result is kept.
    EXPECT_EQ(poll(id).msg, "扫码会话不存在或已过期");
}

TEST_P(WechatBindTest, SessionLifetimesAndCase) {
    // An unconfirmed session expires after 10 minutes and is forgotten after 20; a confirmed one
    // is kept for one minute. The clock steps below rely on these numbers.
    service->setBindLifetimes({.expires = 600000ms, .removed = 1200000ms, .confirmed = 60000ms});
    fake.qrStatuses({{{"status", "something_new"}}});
    std::string id = startBind();
    // A status the service does not know is passed on in upper case instead of failing the poll.
    EXPECT_EQ(poll(id).data["status"], "SOMETHING_NEW");
    // The path matches without regard to case; the session id does not.
    std::string other = id;
    for (char& c : other) c = std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c);
    // Digits have no case, so an id without letters would come out unchanged and prove nothing.
    if (other != id) {
        EXPECT_EQ(poll(other).msg, "扫码会话不存在或已过期");
    }
    // The inner catch checks the text and rethrows, so that EXPECT_THROW can still check the type.
    // The service trims the id first: blanks and a tab count as empty.
    EXPECT_THROW(
        {
            try {
                service->PollBind({" \t "});
            } catch (const std::exception& e) {
                EXPECT_STREQ(e.what(), "扫码会话不能为空");
                throw;
            }
        },
        Error);

    // One millisecond past the 600000 limit the session is still known, hence "expired" and not
    // "missing".
    clock->fetch_add(600001);
    EXPECT_EQ(poll(id).msg, "扫码会话已过期，请重新获取二维码");
    // Now 1200001 ms after the start, past the removal limit of 1200000. The poll in between did
    // not extend the session's life.
    clock->fetch_add(600000);
    EXPECT_EQ(poll(id).msg, "扫码会话不存在或已过期");

    // A name of 101 characters is refused before any call to the platform.
    size_t fetches = fake.count(dv::test::FakeILink::kQRCode);
    EXPECT_EQ(post("bind/start", {{"name", std::string(101, 'n')}}).msg, "Bot 名称不能超过 100 个字符");
    EXPECT_EQ(fake.count(dv::test::FakeILink::kQRCode), fetches);
    fake.script(dv::test::FakeILink::kQRCode, {.status = 500, .rawBody = "down"});
    // Each layer puts its own prefix before the platform's status and body, and the whole chain
    // reaches the client as the message.
    EXPECT_EQ(post("bind/start", nlohmann::json::object()).msg, "获取微信登录二维码: ilink: fetch QR code: ilink: http 500: down");
}

TEST_P(WechatBindTest, RebindingAndDuplicates) {
    auto old = addBot("ilink-1", "old-tok");
    // Written straight into the row, so that the rebind can be seen to clear the cursor and keep
    // the count.
    db().query<wechat::Bot>().whereEq("id", old.ID).update({{"sync_buf", "old-cursor"}, {"message_count", 5}});
    runtime->StartBot(old.ID);
    // The old connection must be polling before the rebind, or there would be nothing to replace.
    ASSERT_TRUE(eventually([&] { return fake.polls("old-tok") >= 1; }));

    // The same identity bound anew (no botId) is refused and stores nothing.
    fake.qrStatuses({confirmed("ilink-1", "other-tok")});
    std::string dup = startBind();
    EXPECT_EQ(poll(dup).msg, "该微信 Bot 已存在，请在原账户上执行重新扫码");
    EXPECT_EQ(db().query<wechat::Bot>().count(), 1);

    // Bound again on its own row, without a name: the name stays.
    fake.qrStatuses({confirmed("ilink-1", "new-tok", "ftp://elsewhere")});
    // The botId is what tells a rebind from a new bind: the same identity was refused above
    // without it.
    std::string id = startBind({{"botId", idText(old.ID)}});
    auto done = poll(id);
    ASSERT_EQ(done.data["status"], "CONFIRMED") << done.raw;
    auto b = bot(old.ID);
    EXPECT_EQ(b.Name, old.Name);
    EXPECT_EQ(vault->Decrypt(b.BotToken), "new-tok");
    EXPECT_EQ(b.BaseURL, "");  // refused: the configured base serves the bot
    EXPECT_EQ(b.ILinkUserID, "owner-1");
    EXPECT_EQ(b.MessageCount, 5);  // not one of the ten columns
    ASSERT_TRUE(eventually([&] { return fake.polls("new-tok") >= 1; }));
    // The old cursor is not carried over to the new token; the first poll under it starts from an
    // empty one.
    EXPECT_EQ(fake.requests(dv::test::FakeILink::kGetUpdates).back().json()["get_updates_buf"], "");
    // The old connection's held poll is cut (the platform may take a while
    // to see the hang-up), and it polls no more.
    EXPECT_TRUE(eventually([&] { return fake.openPolls("old-tok") == 0; }));
    // Its task has ended: it cannot poll again.
    EXPECT_TRUE(eventually([&] { return runtime->runningTasks() == 1; }));
}

TEST_P(WechatBindTest, StartFailureAfterTheSave) {
    fake.qrStatuses({confirmed("ilink-9", "tok-9")});
    std::string id = startBind({{"name", " Named "}});
    // Set after the bind has started: the confirming poll can still encrypt and save the token,
    // but starting the bot has to decrypt it and fails.
    vault->failDecrypt = true;
    auto failed = poll(id);
    EXPECT_EQ(failed.code, "0");
    EXPECT_EQ(failed.msg, "解密 Bot Token: cipher: message authentication failed");
    // The row outlives the failed start, with the trimmed name and the same error text as the
    // answer.
    auto b = db().query<wechat::Bot>().whereEq("bot_id", "ilink-9").first();
    EXPECT_EQ(b.Name, "Named");
    EXPECT_EQ(b.Status, wechat::kStatusError);
    EXPECT_EQ(b.LastError, failed.msg);
    // Nothing cached: the next poll asks the platform again.
    size_t calls = fake.count(dv::test::FakeILink::kQRStatus);
    vault->failDecrypt = false;
    // The answer itself is not checked here; the extra status request is what shows that the
    // failure was not cached.
    poll(id);
    EXPECT_EQ(fake.count(dv::test::FakeILink::kQRStatus), calls + 1);
}

TEST_P(WechatBindTest, AdministrationRoutes) {
    auto b = addBot("ilink-a", "tok-a");
    // Reconnect and enable: "CONNECTING", then "ONLINE".
    auto r = post("reconnect", {{"id", idText(b.ID)}});
    EXPECT_EQ(r.data, true) << r.raw;
    ASSERT_TRUE(eventually([&] { return bot(b.ID).Status == wechat::kStatusOnline; }));

    // Disable during a held poll: no more polls, the row stays "DISABLED".
    fake.setHold(10000ms);
    // The poll would be held for 10 seconds, yet it must be gone within 2 below, so it can only
    // end by being cut.
    ASSERT_TRUE(eventually([&] { return fake.openPolls("tok-a") == 1; }));
    EXPECT_EQ(post("enabled", {{"id", idText(b.ID)}, {"enabled", false}}).data, true);
    // Checked without waiting: the bot is disconnected by the time the route has answered.
    EXPECT_FALSE(runtime->connected(b.ID));
    ASSERT_TRUE(eventually([&] { return fake.openPolls("tok-a") == 0; }, 2000ms));
    EXPECT_TRUE(eventually([&] { return runtime->runningTasks() == 0; })) << "the task ended: no more polls";
    auto off = bot(b.ID);
    EXPECT_EQ(off.Status, wechat::kStatusDisabled);
    EXPECT_FALSE(off.Enabled);
    EXPECT_EQ(post("reconnect", {{"id", idText(b.ID + 99)}}).msg, "record not found");

    // Back to a short hold for the rest of the test.
    fake.setHold(300ms);
    EXPECT_EQ(post("enabled", {{"id", idText(b.ID)}, {"enabled", true}}).data, true);
    ASSERT_TRUE(eventually([&] { return bot(b.ID).Status == wechat::kStatusOnline && bot(b.ID).Enabled; }));

    // Rename.
    EXPECT_EQ(post("rename", {{"id", idText(b.ID)}, {"name", "  "}}).msg, "Bot 名称不能为空且不能超过 100 个字符");
    EXPECT_EQ(post("rename", {{"id", "0"}, {"name", "x"}}).msg, "Bot ID 不能为空");
    EXPECT_EQ(post("rename", {{"id", idText(b.ID)}, {"name", " 新名字 "}}).data, true);
    EXPECT_EQ(bot(b.ID).Name, "新名字");
    EXPECT_EQ(postRaw("rename", "{not json").msg, "微信 Bot 重命名参数解析失败");

    // Delete removes the contacts and messages for good.
    addContact(b.ID, "u", kHour);
    // Gives the delete a contact and a message to remove; the counts below have no filter because
    // this test adds a single bot.
    ASSERT_TRUE(runtime->storeInboundResult(b.ID, textMessage(1, "u", "hi")));
    EXPECT_EQ(post("delete", {{"id", idText(b.ID)}}).data, true);
    EXPECT_FALSE(runtime->connected(b.ID));
    EXPECT_EQ(db().query<wechat::Bot>().unscoped().count(), 0);
    EXPECT_EQ(db().query<wechat::Contact>().unscoped().count(), 0);
    EXPECT_EQ(db().query<wechat::Message>().unscoped().count(), 0);
    EXPECT_EQ(post("delete", {{"id", idText(b.ID)}}).data, true);  // already gone: still true
}

TEST_P(WechatBindTest, DisableAndDeleteWinOverABatchInHand) {
    auto b = addBot("ilink-a", "tok-a");
    std::mutex mu;
    std::condition_variable cv;
    int entered = 0;
    bool release = false;
    // Runs on the bot's task and blocks it in the middle of a batch. Waiting on cv gives up mu, so
    // the test thread can still take the lock and set release.
    runtime->SetInboundHandler([&](int64_t, const std::string&, const std::string&) {
        std::unique_lock lock(mu);
        ++entered;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    });
    // The time limit turns a hook that is never called into a test failure instead of a hang.
    auto holdFirst = [&] {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 10s, [&] { return entered == 1; });
    };
    auto releaseAll = [&] {
        std::lock_guard lock(mu);
        // The flag stays set, so the hook call for the batch's second message passes straight
        // through.
        release = true;
        cv.notify_all();
    };
    // Queued first, so that one batch carries both.
    fake.queue("tok-a", textMessage(1, "u1", "one"));
    fake.queue("tok-a", textMessage(2, "u2", "two"));
    runtime->StartBot(b.ID);
    ASSERT_TRUE(holdFirst());
    // Returns while the hook is still blocked: disabling does not wait for the task to finish its
    // batch.
    EXPECT_EQ(service->SetEnabled({b.ID, false}), true);
    releaseAll();
    // The second message of the batch is still stored; the status stays.
    ASSERT_TRUE(eventually([&] { return messages(b.ID).size() == 2; }));
    ASSERT_TRUE(eventually([&] { return runtime->runningTasks() == 0; }));
    // Storing a message normally marks its bot ONLINE; the late second message must not undo the
    // disable.
    EXPECT_EQ(bot(b.ID).Status, wechat::kStatusDisabled);

    // The same with a delete: nothing of the bot is left.
    auto d = addBot("ilink-d", "tok-d");
    {
        // The first bot's task has ended, so no hook call is using these when they are reset for
        // the second round.
        std::lock_guard lock(mu);
        entered = 0;
        release = false;
    }
    fake.queue("tok-d", textMessage(11, "u1", "one"));
    fake.queue("tok-d", textMessage(12, "u2", "two"));
    runtime->StartBot(d.ID);
    ASSERT_TRUE(holdFirst());
    EXPECT_EQ(service->Delete({d.ID}), true);
    releaseAll();
    // Count after the task has ended, since until then the second message could still be on its
    // way to the database.
    ASSERT_TRUE(eventually([&] { return runtime->runningTasks() == 0; }));
    EXPECT_EQ(db().query<wechat::Message>().unscoped().whereEq("bot_record_id", d.ID).count(), 0);
    EXPECT_EQ(db().query<wechat::Contact>().unscoped().whereEq("bot_record_id", d.ID).count(), 0);
    EXPECT_EQ(db().query<wechat::Bot>().unscoped().whereEq("id", d.ID).count(), 0);
}

TEST_P(WechatBindTest, Lists) {
    auto a = addBot("id-alpha", "t1");
    auto b = addBot("id-beta", "t2");
    // Both "_" and "%" are wildcards in SQL LIKE, so this value shows whether the keyword is
    // escaped.
    db().query<wechat::Bot>().whereEq("id", b.ID).update({{"i_link_user_id", "wx_user_50%"}, {"status", "ONLINE"}});
    auto page = post("page", {{"keyword", " user_50% "}, {"page", 1}, {"pageSize", 10}});
    ASSERT_EQ(page.code, "1") << page.raw;
    EXPECT_EQ(page.data["total"], 1);
    EXPECT_EQ(page.data["records"][0]["id"], idText(b.ID));
    // Unescaped, the "%" would match nothing at all between "user_5" and "0" and so find
    // "user_50%".
    EXPECT_EQ(post("page", {{"keyword", "user_5%0"}}).data["total"], 0);  // "%" is literal
    EXPECT_EQ(post("page", {{"keyword", "alpha"}}).data["total"], 1);
    // The status filter is trimmed and put in upper case before it is compared with the stored
    // "ONLINE".
    EXPECT_EQ(post("page", {{"status", " online "}}).data["total"], 1);
    EXPECT_EQ(post("page", nlohmann::json::object()).data["total"], 2);

    // Two more than the 50 that the list returns at most. The first two bots do not match "bot
    // many" and do not count towards it.
    for (int i = 0; i < 52; ++i) addBot("many-" + std::to_string(i), "t");
    auto list = post("list", {{"name", "bot many"}});
    ASSERT_EQ(list.data.size(), 50u);
    EXPECT_EQ(list.data[0]["name"], "bot many-0");
    EXPECT_EQ(list.data[1]["name"], "bot many-1");
    // False is a real filter and finds nothing, as these bots are all enabled; null below means no
    // filter.
    EXPECT_EQ(post("list", {{"enabled", false}}).data.size(), 0u);
    EXPECT_EQ(post("list", {{"enabled", nullptr}, {"name", "alpha"}}).data.size(), 1u);

    // Contacts: the most recent first, "canSend" false at exactly 24 h.
    addContact(a.ID, "old", 24 * kHour);
    addContact(a.ID, "new", kHour);
    auto cs = getPath("contacts?botId=" + idText(a.ID));
    ASSERT_EQ(cs.data.size(), 2u) << cs.raw;
    EXPECT_EQ(cs.data[0]["userId"], "new");
    EXPECT_EQ(cs.data[0]["canSend"], true);
    EXPECT_EQ(cs.data[1]["canSend"], false);
    // A missing parameter is reported in the body, while the HTTP status stays 200.
    EXPECT_EQ(getPath("contacts").msg, "参数botId解析失败");
    EXPECT_EQ(getPath("contacts").status, 200);

    // Messages by trimmed user, newest first, paged.
    for (int i = 1; i <= 3; ++i) runtime->storeInboundResult(a.ID, textMessage(i, "new", "m" + std::to_string(i)));
    runtime->storeInboundResult(a.ID, textMessage(9, "old", "other"));
    auto ms = post("messages", {{"botId", idText(a.ID)}, {"userId", " new "}, {"page", 1}, {"pageSize", 2}});
    ASSERT_EQ(ms.code, "1") << ms.raw;
    // The total counts all three matches, although the page holds two; the other user's message is
    // left out of both.
    EXPECT_EQ(ms.data["total"], 3);
    ASSERT_EQ(ms.data["records"].size(), 2u);
    EXPECT_EQ(ms.data["records"][0]["content"], "m3");
    EXPECT_EQ(ms.data["records"][1]["content"], "m2");
    EXPECT_EQ(post("messages", {{"botId", idText(a.ID)}, {"userId", "  "}}).msg, "Bot 和联系人不能为空");
}

// A TEST_P suite has no runs until it is instantiated, so this line must stay for the tests above
// to count.
DV_ALL_DATABASES(WechatBindTest);

}  // namespace dv::test
