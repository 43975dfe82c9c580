// Sends of administrators, takeover sends, webhook credentials and the
// signed public webhook over real HTTP.
#include <gtest/gtest.h>

#include <climits>
#include <thread>

#include "core/api/base_url.h"
#include "toolkit/base64.h"
#include "toolkit/crypto.h"
#include "wechat_fixture.h"

using namespace dv;
using namespace std::chrono_literals;

namespace dv::test {

// Checks the signature verifier alone, without server or database. The table varies one input at a
// time around a fixed vector, so a refusal points at one rule: what is signed, how old the
// timestamp may be, how strictly it is read, or how the signature is encoded.
TEST(WechatWebhookSignature, Verification) {
    const std::string secret = "ZG8akdH2CMbnAkvnh0gdo3UwuuD3TQV5";
    const int64_t now = 1700000000000;
    // The expected value is written out instead of being computed, so a change to the signed text
    // or the encoding in the helper cannot pass unnoticed. The assertion below ties the helper to
    // it before the table uses the helper for its odd timestamps.
    const std::string good = "Ubrp37ppmkyEYfYIW58J5QYSwrucRlIusUoeF0WoKTc=";
    ASSERT_EQ(signature(secret, "1700000000000"), good);
    // The time window includes its ends: with the timestamp 1700000000000 a clock 300000 ms later
    // or earlier is accepted, and one millisecond more is refused. The rows that call signature()
    // carry a correct signature for their odd text, so a refusal there comes from reading the
    // timestamp. "17e11" equals the clock in value and is still refused, while a leading plus sign
    // is accepted.
    struct Case {
        const char* name;
        std::string secret, ts, sig;
        // The clock is part of each row because the extreme timestamps need the opposite extreme
        // here: INT64_MAX against INT64_MIN has a distance that does not fit in 64 bits, and it
        // must come out as too far away, not wrap round to a small number.
        int64_t now;
        bool ok;
    } cases[] = {
        {"the vector", secret, "1700000000000", good, now, true},
        {"surrounding blanks", " " + secret + " ", " 1700000000000\t", good + " ", now, true},
        {"signed over the body", secret, "1700000000000", "jjJ3PuTjZC4AkIkwwU6AIfIsLGmiKuLDBJEszslZsaU=", now, false},
        {"without the line feed", secret, "1700000000000", "cFBQQEoXfb6XZhQilmRIiO1jSDFwc7MUx+GpWY1XhVE=", now, false},
        {"300 s old", secret, "1700000000000", good, now + 300000, true},
        {"300 s ahead", secret, "1700000000000", good, now - 300000, true},
        {"300.001 s old", secret, "1700000000000", good, now + 300001, false},
        {"300.001 s ahead", secret, "1700000000000", good, now - 300001, false},
        {"blank secret", " ", "1700000000000", good, now, false},
        {"blank timestamp", secret, " ", good, now, false},
        {"blank signature", secret, "1700000000000", "", now, false},
        {"exponent", secret, "17e11", signature(secret, "17e11"), now, false},
        {"hexadecimal", secret, "0x1", signature(secret, "0x1"), 1, false},
        {"plus sign", secret, "+1700000000000", signature(secret, "+1700000000000"), now, true},
        {"largest", secret, "9223372036854775807", signature(secret, "9223372036854775807"), INT64_MIN, false},
        {"smallest", secret, "-9223372036854775808", signature(secret, "-9223372036854775808"), INT64_MAX, false},
        {"past 64 bits", secret, "9223372036854775808", signature(secret, "9223372036854775808"), INT64_MAX, false},
        {"without padding", secret, "1700000000000", good.substr(0, good.size() - 1), now, false},
        {"not Base64", secret, "1700000000000", "!!!!", now, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wechat::verifyWebhookSignature(c.secret, c.ts, c.sig, c.now), c.ok) << c.name;
}

// Adds a record of outbound hook calls to the HTTP fixture. Tests that don't call recordOutbound
// leave the list empty, so it says nothing about them.
class WechatSendingTest : public WechatHttpTest {
protected:
    std::vector<std::string> hookCalls;
    // The handler can run on a server thread while the test body runs on its own, so additions to
    // the list are made under this lock.
    std::mutex hookMu;
    void recordOutbound() {
        // Stores "user|text" and drops the bot's ID. The handler captures this fixture, so the
        // service may call it only while the fixture lives; TearDown releases the service before
        // that ends.
        service->SetOutboundHandler([this](int64_t, const std::string& user, const std::string& text) {
            std::lock_guard lock(hookMu);
            hookCalls.push_back(user + "|" + text);
        });
    }
};

TEST_P(WechatSendingTest, WebhookAnswers) {
    // Three bots cover the three situations: one online with two contacts, one with valid
    // credentials but disabled, and one online without a contact. The contacts' ages, two hours
    // and one hour, decide which is the latest.
    auto on = onlineBot("ilink-w", "tok-w");
    addContact(on.bot.ID, "u-old", 2 * kHour);
    addContact(on.bot.ID, "u-new", kHour);
    auto off = onlineBot("ilink-off", "tok-off");
    // Disabling comes after onlineBot, which has to see the bot online and fetch its credentials.
    // The push to it is thus correctly signed and fails on the bot's state alone.
    service->SetEnabled({off.bot.ID, false});
    auto lonely = onlineBot("ilink-lonely", "tok-l");
    recordOutbound();

    const std::string hello = R"({"userId":"","content":" hello "})";
    // Swaps the case of every letter in a real key. A database that compares text without regard
    // to case could still find the row by it, so the expected 401 demands an exact match on each
    // kind of database.
    std::string flipped = on.key;
    // The cast matters because std::isupper is undefined for a negative char value.
    for (char& c : flipped) c = std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c);
    struct Case {
        const char* name;
        // The request is wrapped in a function so that it is sent in the loop below, one row after
        // another, and not while the table is being built.
        std::function<HttpResponse()> call;
        int status;
        std::string msg;
    } cases[] = {
        {"not JSON", [&] { return push(on.key, "{nope", on.secret); }, 400, "Webhook 推送参数解析失败"},
        {"userId a number", [&] { return push(on.key, R"({"userId":5,"content":"x"})", on.secret); }, 400,
         "Webhook 推送参数解析失败"},
        {"blank key", [&] { return push("%20", hello, on.secret); }, 401, "Webhook 认证失败"},
        {"unknown key", [&] { return push("nope", hello, on.secret); }, 401, "Webhook 认证失败"},
        {"key in other case", [&] { return push(flipped, hello, on.secret); }, 401, "Webhook 认证失败"},
        {"no signature", [&] { return push(on.key, hello, on.secret, 0, {{"X-Webhook-Signature", ""}}); }, 401,
         "Webhook 认证失败"},
        {"stale", [&] { return push(on.key, hello, on.secret, -300001); }, 401, "Webhook 认证失败"},
        {"not Base64", [&] { return push(on.key, hello, on.secret, 0, {{"X-Webhook-Signature", "%%%"}}); }, 401,
         "Webhook 认证失败"},
        {"disabled bot", [&] { return push(off.key, hello, off.secret); }, 400, "微信 Bot 当前不在线"},
        {"blank content", [&] { return push(on.key, R"({"content":"   "})", on.secret); }, 400,
         "消息不能为空且不能超过 4000 字节"},
        {"4001 bytes", [&] { return push(on.key, nlohmann::json({{"content", std::string(4001, 'x')}}).dump(), on.secret); },
         400, "消息不能为空且不能超过 4000 字节"},
        {"nobody to send to", [&] { return push(lonely.key, hello, lonely.secret); }, 400,
         "没有可发送的有效会话，请先让用户向 Bot 发送一条消息"},
    };
    // A refusal carries its reason in two places, the HTTP status and the message, while code
    // stays "0" and data null. The authentication failures share one text, so the answer doesn't
    // tell an unknown key from a wrong or stale signature.
    for (const auto& c : cases) {
        auto r = c.call();
        auto e = readEnvelope(r);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        EXPECT_EQ(e.code, "0") << c.name;
        EXPECT_EQ(e.msg, c.msg) << c.name;
        EXPECT_TRUE(e.data.is_null()) << c.name;
    }
    // None of the refusals may have reached the platform or the hook. This has to be checked here,
    // before the first accepted push changes both counts.
    EXPECT_EQ(fake.count(dv::test::FakeILink::kSendMessage), 0u);
    EXPECT_TRUE(hookCalls.empty());

    // Without a user the latest contact gets it.
    auto ok = push(on.key, hello, on.secret);
    auto e = readEnvelope(ok);
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(e.code, "1");
    // The content was sent as " hello " and comes back trimmed. The empty userId counts as no
    // user, so the choice falls on u-new, active one hour ago, over u-old, active two hours ago.
    EXPECT_EQ(e.data["message"]["content"], "hello");
    EXPECT_EQ(e.data["message"]["direction"], "outbound");
    EXPECT_EQ(e.data["message"]["userId"], "u-new");
    EXPECT_EQ(fake.requests(dv::test::FakeILink::kSendMessage).back().json()["msg"]["to_user_id"], "u-new");
    // Equal activity: the greatest ID wins.
    auto t1 = addContact(on.bot.ID, "tie-1", 60000);
    // Both ties were active 60000 ms ago, later than u-new. That u-new has just been sent a
    // message must not matter: a send doesn't count as activity of the contact, otherwise u-new
    // would win here.
    auto t2 = addContact(on.bot.ID, "tie-2", 60000);
    // The expected winner is worked out from the stored IDs, so the test doesn't depend on the
    // order in which the database hands them out.
    std::string want = t1.ID > t2.ID ? "tie-1" : "tie-2";
    EXPECT_EQ(readEnvelope(push(on.key, hello, on.secret)).data["message"]["userId"], want);
    // A named user.
    EXPECT_EQ(readEnvelope(push(on.key, R"({"userId":" u-old ","content":"x"})", on.secret)).data["message"]["userId"], "u-old");
    std::lock_guard lock(hookMu);
    // One hook call for each of the three accepted pushes: the latest contact, the tie and the
    // named user.
    EXPECT_EQ(hookCalls.size(), 3u);
    EXPECT_EQ(hookCalls[0], "u-new|hello");
}

TEST_P(WechatSendingTest, WebhookBodyLimit) {
    auto on = onlineBot("ilink-w", "tok-w");
    addContact(on.bot.ID, "u", kHour);
    // This text is 19 bytes, so 16365 spaces bring it to exactly 16384. White space after the
    // closing brace is valid JSON, which lets the body grow without changing its meaning.
    std::string base = R"({"content":"hello"})";
    std::string exact = base + std::string(16384 - base.size(), ' ');
    auto r = push(on.key, exact, on.secret);
    EXPECT_EQ(r.status, 200) << r.body;

    // One byte more, 16385, is refused although the signature is good. The signature doesn't cover
    // the body, so the padding can't spoil it.
    auto over = push(on.key, exact + " ", on.secret);
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body, R"({"code":"0","data":null,"msg":"Webhook 请求体超过 16 KiB 限制"})");
    // Chunked, without a length: refused the same way, even with a bad signature.
    Connection conn(port);
    // The request is written by hand because it must lack a Content-Length: the server can learn
    // the size only by reading. The timestamp and signature are deliberately wrong, so an answer
    // of 413 instead of 401 shows that the size is judged first.
    std::string chunked = "POST /v1/apps/wechat-bot/webhook/" + on.key +
                          " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: "
                          "chunked\r\nX-Webhook-Timestamp: 1\r\nX-Webhook-Signature: x\r\n\r\n";
    std::string big = exact + " ";
    char size[16];
    // A chunk starts with its length in hexadecimal, here 16385 as "4001". The zero-length chunk
    // sent after the data ends the body.
    std::snprintf(size, sizeof size, "%zx\r\n", big.size());
    conn.send(chunked + size + big + "\r\n0\r\n\r\n");
    auto chunkedAnswer = conn.readResponse();
    EXPECT_EQ(chunkedAnswer.status, 413);
    EXPECT_EQ(readEnvelope(chunkedAnswer).msg, "Webhook 请求体超过 16 KiB 限制");
    // Only the push of exactly 16384 bytes got through to the platform.
    EXPECT_EQ(fake.count(dv::test::FakeILink::kSendMessage), 1u);
}

TEST_P(WechatSendingTest, AdministratorAndTakeoverSends) {
    auto on = onlineBot("ilink-s", "tok-s");
    addContact(on.bot.ID, "u1", 2 * kHour);
    addContact(on.bot.ID, "u2", kHour);
    recordOutbound();

    // Both the user and the content are trimmed before the send, and the answer shows the trimmed
    // values.
    auto sent = post("send", {{"botId", idText(on.bot.ID)}, {"userId", " u1 "}, {"content", " hi there "}});
    ASSERT_EQ(sent.code, "1") << sent.raw;
    EXPECT_EQ(sent.data["content"], "hi there");
    EXPECT_EQ(sent.data["userId"], "u1");
    // 4000 bytes is the largest content accepted; the first refusal below has 4001.
    EXPECT_EQ(post("send", {{"botId", idText(on.bot.ID)}, {"userId", "u1"}, {"content", std::string(4000, 'a')}}).code, "1");
    struct Case {
        nlohmann::json body;
        std::string msg;
    } refusals[] = {
        {{{"botId", idText(on.bot.ID)}, {"userId", "u1"}, {"content", std::string(4001, 'a')}}, "消息不能为空且不能超过 4000 字节"},
        {{{"botId", idText(on.bot.ID)}, {"userId", "u1"}, {"content", " \n "}}, "消息不能为空且不能超过 4000 字节"},
        {{{"botId", idText(on.bot.ID)}, {"userId", "  "}, {"content", "x"}}, "Bot 和联系人不能为空"},
        {{{"botId", "0"}, {"userId", "u1"}, {"content", "x"}}, "Bot 和联系人不能为空"},
    };
    // Content made of blanks and line feeds is treated as empty, and so is a blank user. The bot
    // ID "0" gives the same message as a missing user.
    for (const auto& r : refusals) EXPECT_EQ(post("send", r.body).msg, r.msg) << r.body.dump();
    EXPECT_EQ(postRaw("send", "not json").msg, "发送微信 Bot 消息参数解析失败");
    // The two accepted sends and nothing from the five refusals.
    EXPECT_EQ(fake.count(dv::test::FakeILink::kSendMessage), 2u);

    // Takeover: untrimmed, unlimited, the latest contact when none is named, no hook.
    service->SendTakeover(llm::Context().withTimeout(20s), on.bot.ID, "", "  reply  ");
    // Looks at what the platform received, since the call's result isn't used here. An empty user
    // selects u2, active one hour ago, and the blanks around the reply arrive unchanged.
    auto msg = fake.requests(dv::test::FakeILink::kSendMessage).back().json()["msg"];
    EXPECT_EQ(msg["to_user_id"], "u2");
    EXPECT_EQ(msg["item_list"][0]["text_item"]["text"], "  reply  ");
    // 5000 bytes would be refused for an administrator. The user name is still trimmed, although
    // the text is not.
    service->SendTakeover(llm::Context().withTimeout(20s), on.bot.ID, " u1 ", std::string(5000, 'b'));
    EXPECT_EQ(fake.requests(dv::test::FakeILink::kSendMessage).back().json()["msg"]["to_user_id"], "u1");
    // Moves the contacts' ages from one and two hours to 25 and 26, after which neither counts as
    // active and there is nobody to choose.
    clock->fetch_add(24 * kHour);
    try {
        service->SendTakeover(llm::Context().withTimeout(20s), on.bot.ID, "", "x");
        // Reached only when nothing was thrown. It records the failure and lets the remaining
        // checks run.
        ADD_FAILURE() << "sent without an active contact";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "没有可发送的有效会话，请先让用户向 Bot 发送一条消息");
    }
    std::lock_guard lock(hookMu);
    EXPECT_EQ(hookCalls.size(), 2u);  // the two administrator sends only
    EXPECT_EQ(hookCalls[0], "u1|hi there");
}

// A send whose contact lookup meets a database failure answers with it,
// not with the missing-contact refusal, and nothing leaves.
TEST_P(WechatSendingTest, ContactLookupOutageAnswersAsTheDatabaseFailure) {
    auto on = onlineBot("ilink-s", "tok-s");
    addContact(on.bot.ID, "u1", kHour);
    // The table goes only after the bot and contact are in place, so the first thing to miss it in
    // this send is the contact lookup. The database's own error names the table, which the check
    // below looks for because the rest of the text differs between databases.
    db().exec("DROP TABLE dv_wechat_bot_contact");
    auto sent = post("send", {{"botId", idText(on.bot.ID)}, {"userId", "u1"}, {"content", "hi"}});
    EXPECT_NE(sent.msg, "未找到联系人上下文，请先让该用户向 Bot 发送一条消息");
    EXPECT_NE(sent.msg.find("dv_wechat_bot_contact"), std::string::npos) << sent.raw;
    EXPECT_EQ(fake.count(dv::test::FakeILink::kSendMessage), 0u);
}

TEST_P(WechatSendingTest, FailingOutboundHookKeepsTheSend) {
    auto on = onlineBot("ilink-s", "tok-s");
    addContact(on.bot.ID, "u1", kHour);
    // The hook throws after the message has gone out. The caller must still get success and the
    // message must still be stored, since an error would invite a second send of the same text.
    service->SetOutboundHandler([](int64_t, const std::string&, const std::string&) { throw Error("no conversation"); });
    EXPECT_EQ(post("send", {{"botId", idText(on.bot.ID)}, {"userId", "u1"}, {"content", "x"}}).code, "1");
    EXPECT_EQ(messages(on.bot.ID).size(), 1u);
}

TEST_P(WechatSendingTest, Credentials) {
    // Built by hand instead of with onlineBot, which already asks for credentials. This test needs
    // to make the first request itself, because that one returns the secret.
    auto b = addBot("ilink-c", "tok-c");
    runtime->StartBot(b.ID);
    ASSERT_TRUE(eventually([&] { return bot(b.ID).Status == wechat::kStatusOnline; }));
    addContact(b.ID, "u", kHour);

    auto first = post("webhook/credentials", {{"id", idText(b.ID)}});
    ASSERT_EQ(first.code, "1") << first.raw;
    auto stored = bot(b.ID);
    EXPECT_EQ(stored.WebhookKey.size(), 32u);
    EXPECT_EQ(first.data["webhookUrl"],
              "http://127.0.0.1/v1/apps/wechat-bot/webhook/" + stored.WebhookKey);  // the test client's Host
    std::string secret = first.data["webhookSecret"];
    EXPECT_EQ(secret.size(), 32u);
    EXPECT_NE(stored.WebhookSecret, secret);  // sealed
    // The row holds the secret encrypted; opening it with the vault gives back the 32 characters
    // shown to the caller. The bot's JSON carries the key but leaves the secret out altogether.
    EXPECT_EQ(vault->Decrypt(stored.WebhookSecret), secret);
    auto botJson = db::toJson(stored);
    EXPECT_EQ(botJson["webhookKey"], stored.WebhookKey);
    EXPECT_FALSE(botJson.contains("webhookSecret"));

    // Asking again without rotation returns no secret and changes neither the key nor the stored
    // secret, so a caller that already uses them is not cut off.
    auto repeat = post("webhook/credentials", {{"id", idText(b.ID)}, {"rotateSecret", false}});
    EXPECT_FALSE(repeat.data.contains("webhookSecret")) << repeat.raw;
    EXPECT_EQ(bot(b.ID).WebhookKey, stored.WebhookKey);
    EXPECT_EQ(bot(b.ID).WebhookSecret, stored.WebhookSecret);

    // Forwarded headers are believed for the shown address.
    auto forwarded = readEnvelope(postJson(port, "/v1/ai-applications/wechat-bot/bot/webhook/credentials",
                                    nlohmann::json({{"id", idText(b.ID)}}).dump(), {{"X-Forwarded-Proto", "https"}}));
    EXPECT_EQ(forwarded.data["webhookUrl"], "https://127.0.0.1/v1/apps/wechat-bot/webhook/" + stored.WebhookKey);
    // A path prefix before /v1 is kept in the shown address: the request path starts with /api/v1,
    // so the webhook URL does too.
    auto prefixed = service->WebhookCredentials(
        {api::requestContextBaseURL("http://h", "/api/v1/ai-applications/wechat-bot/bot/webhook/credentials"), true,
         {b.ID, false}});
    EXPECT_EQ(prefixed.WebhookURL, "http://h/api/v1/apps/wechat-bot/webhook/" + stored.WebhookKey);

    // A push before the rotation proves that the first secret worked, which gives the 401 after it
    // its meaning. The key survives the rotation, so the webhook URL stays the same.
    EXPECT_EQ(push(stored.WebhookKey, R"({"content":"x"})", secret).status, 200);
    auto rotated = post("webhook/credentials", {{"id", idText(b.ID)}, {"rotateSecret", true}});
    std::string fresh = rotated.data["webhookSecret"];
    EXPECT_NE(fresh, secret);
    EXPECT_EQ(bot(b.ID).WebhookKey, stored.WebhookKey);
    EXPECT_EQ(push(stored.WebhookKey, R"({"content":"x"})", secret).status, 401);  // the old secret, at once
    EXPECT_EQ(push(stored.WebhookKey, R"({"content":"x"})", fresh).status, 200);
    EXPECT_EQ(post("webhook/credentials", {{"id", "0"}}).msg, "Bot ID 不能为空");
    // An ID that no row has, as this test stores a single bot.
    EXPECT_EQ(post("webhook/credentials", {{"id", idText(b.ID + 7)}}).msg, "record not found");
}

// Four first requests at once must settle on one key and one secret.
TEST_P(WechatSendingTest, ParallelFirstCredentialsMakeOneKey) {
    auto b = addBot("ilink-p", "tok-p");
    // Sized before the threads start, so each thread writes to its own element and none of them
    // moves. Reading begins after all joins.
    std::vector<wechat::WebhookCredentialsResult> answers(4);
    std::vector<std::thread> threads;
    for (auto& a : answers)
        threads.emplace_back([&, out = &a] { *out = service->WebhookCredentials({"http://h", true, {b.ID, false}}); });
    for (auto& t : threads) t.join();
    // The caller that made the credentials gets the secret, the others the same URL and an empty
    // secret. Two non-empty secrets would mean that one caller holds a value which is no longer
    // stored.
    int withSecret = 0;
    for (const auto& a : answers) {
        EXPECT_EQ(a.WebhookURL, answers[0].WebhookURL);
        withSecret += a.WebhookSecret.empty() ? 0 : 1;
    }
    EXPECT_EQ(withSecret, 1);
}

// The TEST_P cases need this instantiation to run; the plain TEST at the top doesn't depend on it.
DV_ALL_DATABASES(WechatSendingTest);

}  // namespace dv::test
