// The bot runtime: long-poll tasks against the fake platform, the stored
// messages, contacts and statuses, sends and shutdown.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "wechat_fixture.h"

using namespace dv;
using namespace std::chrono_literals;
using dv::test::FakeILink;
using dv::test::textMessage;

namespace dv::test {

// Runs the bot runtime against a fake platform and checks what it stores, sends and reports. A
// started bot gets a task that long-polls with its token, stores the messages of a batch, updates
// contact, cursor and status, and passes new text to the inbound hook. Sends go the other way,
// using the context token a contact left behind. Tasks run on other threads, so results are
// awaited with eventually(); fake timers stand in for pauses and retries. The later tests cover
// the end of tasks by stop, replacement and shutdown.
class WechatRuntimeTest : public WechatTest {};

TEST(WechatText, TruncateErrorAndContentType) {
    std::string long600;
    for (int i = 0; i < 600; ++i) long600 += "错";
    // The limit counts characters, not bytes: each of these takes three bytes in UTF-8, so 500 of
    // them make 1500 bytes and no character is split.
    EXPECT_EQ(wechat::truncateError(long600), std::string(long600, 0, 500 * 3));
    // The byte 0xFF cannot occur in UTF-8 and is replaced by U+FFFD, whose encoding is EF BF BD.
    EXPECT_EQ(wechat::truncateError("bad \xff tail"), "bad \xEF\xBF\xBD tail");
    EXPECT_EQ(wechat::truncateError(""), "");
    ilink::WeixinMessage m;
    EXPECT_EQ(wechat::contentTypeOf(m), "unknown");
    m.item_list.resize(2);
    // Items with an unknown type are skipped and the first known one decides; without such an item
    // the answer is "unknown".
    m.item_list[0].type = 9;  // not one of the five
    m.item_list[1].type = 4;
    EXPECT_EQ(wechat::contentTypeOf(m), "file");
}

TEST_P(WechatRuntimeTest, StoringInboundMessages) {
    auto b = addBot("b1", "tok");
    auto image = textMessage(0, "u-img", "");
    image.item_list[0].type = 2;
    // With no text to store, the content falls back to "[image]".
    image.item_list[0].text_item.reset();
    // A message_id of 0 identifies nothing, so the key is built from sequence and time, here
    // "seq:7:1234".
    image.seq = 7;
    image.create_time_ms = 1234;
    auto sameKey = image;  // message_id 0 with equal seq and time: the same message
    auto noToken = textMessage(11, "u-nt", "no token", "");
    auto noSender = textMessage(12, "", "no sender");

    EXPECT_TRUE(runtime->storeInboundResult(b.ID, image));
    EXPECT_FALSE(runtime->storeInboundResult(b.ID, sameKey));
    // Lacking a token or a sender, a message is still stored and counted; it just creates no
    // contact.
    EXPECT_TRUE(runtime->storeInboundResult(b.ID, noToken));
    EXPECT_TRUE(runtime->storeInboundResult(b.ID, noSender));

    auto rows = messages(b.ID);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].ExternalMessageID, "seq:7:1234");
    EXPECT_EQ(rows[0].Content, "[image]");
    EXPECT_EQ(rows[0].ContentType, "image");
    EXPECT_EQ(rows[0].Direction, "inbound");
    // Only the image's sender had a token and a name.
    auto cs = contacts(b.ID);
    ASSERT_EQ(cs.size(), 1u);
    EXPECT_EQ(cs[0].UserID, "u-img");
    // Four calls but three new messages: the duplicate is not counted.
    EXPECT_EQ(bot(b.ID).MessageCount, 3);
    // The bot was never started here; storing a message is enough to mark it ONLINE.
    EXPECT_EQ(bot(b.ID).Status, wechat::kStatusOnline);

    // A bot that is gone gets no rows at all.
    EXPECT_FALSE(runtime->storeInboundResult(b.ID + 1000, textMessage(50, "u", "x")));
    EXPECT_EQ(db().query<wechat::Message>().whereEq("bot_record_id", b.ID + 1000).count(), 0);
}

TEST_P(WechatRuntimeTest, PollingStoresAndHandsTextToTheHook) {
    auto b = addBot("b1", "tok");
    std::mutex mu;
    std::vector<std::string> calls;
    runtime->SetInboundHandler([&](int64_t botId, const std::string& user, const std::string& text) {
        // The hook runs on the bot's task while the test reads the list, hence the lock.
        std::lock_guard lock(mu);
        // The comparison prints as "1" when the id is right, so one string checks bot, user and
        // trimmed text together.
        calls.push_back(std::to_string(botId == b.ID) + "|" + user + "|" + text);
    });
    runtime->StartAll();
    ASSERT_TRUE(eventually([&] { return fake.polls("tok") >= 1; }));
    auto first = fake.requests(FakeILink::kGetUpdates).front().json();
    EXPECT_EQ(first["get_updates_buf"], "");  // no stored cursor: an empty one, not left out

    fake.queue("tok", textMessage(1, "alice", "  hello  ", "ctx-a"));
    ASSERT_TRUE(eventually([&] { return messages(b.ID).size() == 1; }));
    // The same message again, with a newer token and text: no new row.
    auto again = textMessage(1, "alice", "edited", "ctx-b");
    // The time differs but the message_id does not, and the id alone makes it the same message.
    again.create_time_ms += 5000;
    fake.queue("tok", again);
    auto image = textMessage(2, "bob", "");
    image.item_list[0].type = 2;
    fake.queue("tok", image);
    fake.queue("tok", textMessage(3, "   ", "from nobody"));
    // Message 3 was queued last, so its row shows that the repeat before it has been dealt with
    // too.
    ASSERT_TRUE(eventually([&] { return messages(b.ID).size() == 3; }));

    auto cs = db().query<wechat::Contact>().where("bot_record_id = ? AND user_id = ?", b.ID, "alice").all();
    ASSERT_EQ(cs.size(), 1u);
    // The repeat refreshed the contact but counted nothing.
    EXPECT_EQ(vault->Decrypt(cs[0].ContextToken), "ctx-b");
    EXPECT_EQ(cs[0].LastMessage, "edited");
    EXPECT_EQ(cs[0].MessageCount, 1);
    EXPECT_EQ(cs[0].LastActiveAt, again.create_time_ms);
    auto stored = bot(b.ID);
    EXPECT_EQ(stored.MessageCount, 3);
    EXPECT_EQ(stored.Status, wechat::kStatusOnline);
    EXPECT_EQ(messages(b.ID)[0].Content, "hello");
    {
        std::lock_guard lock(mu);
        // One call in all: the repeat, the image and the message with a blank sender do not reach
        // the hook.
        EXPECT_EQ(calls, (std::vector<std::string>{"1|alice|hello"}));
    }
    // The cursor is kept; a restart resumes from it.
    EXPECT_EQ(stored.SyncBuf.rfind(FakeILink::cursorName("tok", 0).substr(0, 10), 0), 0u) << stored.SyncBuf;
    runtime->StopBot(b.ID);
    std::string kept = bot(b.ID).SyncBuf;
    // The count so far is also the index of the first request after the restart, which is the one
    // that must carry the kept cursor.
    size_t before = fake.count(FakeILink::kGetUpdates);
    runtime->StartBot(b.ID);
    ASSERT_TRUE(eventually([&] { return fake.count(FakeILink::kGetUpdates) > before; }));
    EXPECT_EQ(fake.requests(FakeILink::kGetUpdates)[before].json()["get_updates_buf"], kept);
}

TEST_P(WechatRuntimeTest, SendRules) {
    auto b = addBot("b1", "tok");
    runtime->StartBot(b.ID);
    addContact(b.ID, "fresh", 23 * kHour, "ctx-fresh");
    addContact(b.ID, "stale", 24 * kHour);
    auto broken = addContact(b.ID, "broken", kHour);
    // A value that cannot be decrypted, so the send gets past the connection and time checks and
    // fails at the token.
    db().query<wechat::Contact>().whereEq("id", broken.ID).update({{"context_token", "enc:v1:garbage"}});
    auto other = addBot("b2", "tok2");  // stored but never started
    // The contact itself is usable, so the missing connection is the one reason left for a
    // refusal.
    addContact(other.ID, "fresh", kHour);

    struct Case {
        int64_t botId;
        const char* user;
        std::string want;  // refusal text, or a prefix of it
    } cases[] = {
        {other.ID, "fresh", "微信 Bot 当前未连接"},
        {b.ID, "nobody", "未找到联系人上下文，请先让该用户向 Bot 发送一条消息"},
        {b.ID, "stale", "联系人会话已超过 24 小时，请先让该用户向 Bot 发送一条消息"},  // exactly 24 h
        {b.ID, "broken", "解密联系人上下文: "},
    };
    for (const auto& c : cases) {
        try {
            runtime->Send(llm::Context(), c.botId, c.user, "hi");
            ADD_FAILURE() << c.user << ": sent";
        } catch (const std::exception& e) {
            // A match at position 0 means "starts with", which leaves room for the decryption
            // detail after the last prefix.
            EXPECT_EQ(std::string(e.what()).rfind(c.want, 0), 0u) << c.user << ": " << e.what();
        }
    }
    fake.script(FakeILink::kSendMessage, {.status = 500, .rawBody = "boom"});
    try {
        runtime->Send(llm::Context(), b.ID, "fresh", "hi");
        ADD_FAILURE() << "sent through a failing platform";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "ilink: http 500: boom");
    }
    // Neither the refusals nor the failed platform call leaves a message or raises the count: a
    // send is recorded after it has succeeded.
    EXPECT_TRUE(messages(b.ID).empty());
    EXPECT_EQ(bot(b.ID).MessageCount, 0);

    auto before = db().query<wechat::Contact>().where("user_id = ? AND bot_record_id = ?", "fresh", b.ID).first();
    auto msg = runtime->Send(llm::Context(), b.ID, "fresh", "  as given ");
    auto sent = fake.requests(FakeILink::kSendMessage).back().json()["msg"];
    EXPECT_EQ(sent["context_token"], "ctx-fresh");
    // Outgoing text is sent as given, blanks included, whereas inbound text is trimmed.
    EXPECT_EQ(sent["item_list"][0]["text_item"]["text"], "  as given ");
    // The client_id sent to the platform is stored as the message's external id, which ties the
    // row to the request.
    EXPECT_EQ(msg.ExternalMessageID, sent["client_id"]);
    auto rows = messages(b.ID);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Direction, "outbound");
    EXPECT_EQ(rows[0].ContentType, "text");
    EXPECT_EQ(rows[0].OccurredAt, kStart);
    EXPECT_EQ(bot(b.ID).MessageCount, 1);
    EXPECT_EQ(bot(b.ID).LastMessageAt, kStart);
    auto after = db().query<wechat::Contact>().where("user_id = ? AND bot_record_id = ?", "fresh", b.ID).first();
    // Sending is no activity of the contact. If it were, the bot could keep the 24-hour window
    // open by itself.
    EXPECT_EQ(after.LastActiveAt, before.LastActiveAt);
    EXPECT_EQ(after.MessageCount, before.MessageCount);
}

TEST_P(WechatRuntimeTest, SendsWaitForTheLockOnlyUntilTheirDeadline) {
    auto b = addBot("b1", "tok");
    runtime->StartBot(b.ID);
    addContact(b.ID, "u", kHour);
    fake.script(FakeILink::kSendMessage, {.hang = 1500ms});
    std::thread slow([&] { runtime->Send(llm::Context(), b.ID, "u", "first"); });
    // Once the platform has the first request, that send holds the lock, so the second is sure to
    // meet it.
    ASSERT_TRUE(eventually([&] { return fake.count(FakeILink::kSendMessage) == 1; }));
    try {
        // The 200 ms run out long before the 1500 ms hang ends, so this send gives up while still
        // waiting for its turn.
        runtime->Send(llm::Context().withTimeout(200ms), b.ID, "u", "second");
        ADD_FAILURE() << "sent past the lock";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "context deadline exceeded");
    }
    slow.join();
    // Checked after the first send is done: the second did not go out late when the lock came
    // free.
    EXPECT_EQ(fake.count(FakeILink::kSendMessage), 1u);
}

TEST_P(WechatRuntimeTest, Statuses) {
    auto good = addBot("good", "tok");
    auto broken = addBot("broken", "x");
    db().query<wechat::Bot>().whereEq("id", broken.ID).update({{"bot_token", "enc:v1:not-a-sealed-value"}});
    auto off = addBot("off", "tok-off", false);
    // The error code decides even though ret is 0. The bot "good" is the only one that gets as far
    // as polling, so this scripted answer must reach it.
    fake.script(FakeILink::kGetUpdates, {.fields = {{"ret", 0}, {"errcode", -14}, {"errmsg", "session gone"}}});
    runtime->StartAll();

    // Read without waiting: StartAll has recorded the failed decryption by the time it returns,
    // and it goes on to start the other bots.
    auto b = bot(broken.ID);
    EXPECT_EQ(b.Status, wechat::kStatusError);
    EXPECT_EQ(b.LastError.rfind("解密 Bot Token: ", 0), 0u) << b.LastError;
    EXPECT_FALSE(runtime->connected(broken.ID));
    EXPECT_FALSE(runtime->connected(off.ID));
    EXPECT_EQ(fake.polls("tok-off"), 0);

    ASSERT_TRUE(eventually([&] { return bot(good.ID).Status == wechat::kStatusSessionExpired; }));
    ASSERT_TRUE(eventually(
        [&] { return bot(good.ID).LastError == "ilink: api error ret=0 errcode=-14 errmsg=session gone"; }));
    // Paused for the hour on a timer, polling on once it has passed.
    ASSERT_TRUE(timers->waitPending(1));
    EXPECT_EQ(timers->asked().back(), std::chrono::milliseconds(ilink::kSessionPause));
    // Still the one poll that brought the error; the next must wait for the timer.
    EXPECT_EQ(fake.polls("tok"), 1);
    // Fires the pending timer by hand, so the test need not sit through the pause.
    timers->fireNext();
    ASSERT_TRUE(eventually([&] { return fake.polls("tok") == 2; }));
    // A failed poll keeps the status and records the failure; the retry
    // waits for its timer.
    runtime->StartBot(good.ID);
    // Going ONLINE also clears the session error. The wait for a non-empty LastError below depends
    // on that, or it would end at once on the old text.
    ASSERT_TRUE(eventually([&] { return bot(good.ID).Status == wechat::kStatusOnline; }));
    fake.script(FakeILink::kGetUpdates, {.status = 502, .rawBody = "bad \xff gateway"});
    ASSERT_TRUE(eventually([&] { return !bot(good.ID).LastError.empty(); }));
    // The 1/3 marks the first failure in a row. The invalid byte in the platform's body is
    // replaced before the text is stored.
    EXPECT_EQ(bot(good.ID).LastError, "getUpdates (1/3): ilink: http 502: bad \xEF\xBF\xBD gateway");
    EXPECT_EQ(bot(good.ID).Status, wechat::kStatusOnline);
    ASSERT_TRUE(timers->waitPending(1));
    EXPECT_EQ(timers->asked().back(), std::chrono::milliseconds(ilink::kRetryDelay));
    // Stopped inside its pause: the task ends and leaves no timer behind.
    runtime->StopBot(good.ID);
    // The pause must react to the stop, because no one fires its timer here.
    EXPECT_TRUE(eventually([&] { return runtime->runningTasks() == 0; }));
    EXPECT_EQ(timers->pending(), 0u);
}

TEST_P(WechatRuntimeTest, ParallelStartsLeaveOneMonitor) {
    // Longer than the 3-second waits below, so replaced polls have to be cut rather than run out.
    fake.setHold(10000ms);
    auto b = addBot("b1", "tok");
    std::vector<std::thread> starts;
    // Four starts race for the same bot; whichever is last must replace the others, leaving one
    // task.
    for (int i = 0; i < 4; ++i) starts.emplace_back([&] { runtime->StartBot(b.ID); });
    for (auto& t : starts) t.join();
    // The replaced tasks have ended, so none of them can poll again.
    ASSERT_TRUE(eventually([&] { return runtime->runningTasks() == 1; }, 3000ms));
    EXPECT_TRUE(eventually([&] { return fake.openPolls("tok") == 1; }, 3000ms));
}

TEST_P(WechatRuntimeTest, ShutdownEndsHeldPolls) {
    fake.setHold(20000ms);
    for (int i = 0; i < 5; ++i) addBot("b" + std::to_string(i), "tok" + std::to_string(i));
    runtime->StartAll();
    // All five polls must be open first, or the shutdown would have nothing to cut.
    ASSERT_TRUE(eventually([&] {
        int open = 0;
        for (int i = 0; i < 5; ++i) open += fake.openPolls("tok" + std::to_string(i));
        return open == 5;
    }));
    // Done well inside the 20-second hold: the held polls were cut, not
    // waited out.
    EXPECT_EQ(runtime->Shutdown(std::chrono::steady_clock::now() + 10s), "");
    // An empty result means that the tasks ended in time, so the count is read at once, without
    // waiting.
    EXPECT_EQ(runtime->runningTasks(), 0);
    EXPECT_FALSE(runtime->connected(1));
}

TEST_P(WechatRuntimeTest, ShutdownDeadlineWithABlockedHook) {
    auto b = addBot("b1", "tok");
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, release = false;
    // Shutdown can cut a held poll but not a hook that is running, so this task stays until the
    // test releases it.
    runtime->SetInboundHandler([&](int64_t, const std::string&, const std::string&) {
        std::unique_lock lock(mu);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    });
    runtime->StartBot(b.ID);
    fake.queue("tok", textMessage(1, "u", "hi"));
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
    }
    // The missed deadline comes back as text rather than as an exception, after about 200 ms.
    EXPECT_EQ(runtime->Shutdown(std::chrono::steady_clock::now() + 200ms), "context deadline exceeded");
    // The blocked task is left running, not killed.
    EXPECT_EQ(runtime->runningTasks(), 1);
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    // The hook refers to mu, cv and the flags on this stack frame, so the task must be finished
    // before the test returns.
    EXPECT_TRUE(eventually([&] { return runtime->runningTasks() == 0; }, 3000ms));
}

DV_ALL_DATABASES(WechatRuntimeTest);

}  // namespace dv::test
