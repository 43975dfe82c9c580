// Two requests at once on what rests on a bot, each held open at a seam
// between the first one's check and its write: the outcome is the one that
// an order of the two gives, and nothing of a deleted bot is left.
#include <functional>
#include <string>

#include "support/let_in.h"
#include "test_util.h"
#include "wechat_fixture.h"

using namespace std::chrono_literals;

namespace dv::test {
namespace {

using test::errorOf;

// A name of its own for the HTTP fixture, so that these tests are instantiated separately.
class WechatRaceTest : public WechatHttpTest {};

// Runs a table of pairs in which the second request is let in while the first waits at a seam.
// Each pair states its starting point, both requests and the state they must leave behind.
TEST_P(WechatRaceTest, PairsSettleAsOneOrderGives) {
    // What one pair hands from its setup to its requests and on to its check. The requests store
    // their answers here instead of asserting, so that they are judged after both have ended.
    struct State {
        Online on;
        int64_t bot = 0;
        std::string bindA, bindB;
        // An empty text means that the call threw nothing.
        std::string first, second;  // error texts
        Envelope firstAnswer, secondAnswer;
        wechat::WebhookCredentialsResult credA, credB;
    };
    // The contact is needed because a send without one is refused before it reaches the point
    // where it should be held.
    auto online = [&](State& s, const std::string& name) {
        s.on = onlineBot(name, "tok-" + name);
        s.bot = s.on.bot.ID;
        addContact(s.bot, "u", kHour);
    };
    // The queries are unscoped so that a row merely hidden from ordinary queries would still
    // count. A message or contact stored after the delete would show up here as a leftover.
    auto nothingLeft = [&](const State& s) {
        EXPECT_EQ(db().query<wechat::Message>().unscoped().whereEq("bot_record_id", s.bot).count(), 0);
        EXPECT_EQ(db().query<wechat::Contact>().unscoped().whereEq("bot_record_id", s.bot).count(), 0);
        EXPECT_EQ(db().query<wechat::Bot>().unscoped().whereEq("id", s.bot).count(), 0);
    };
    auto remove = [&](State& s) { s.second = errorOf([&] { service->Delete({s.bot}); }); };
    const std::string pushBody = nlohmann::json{{"userId", "u"}, {"content", "hello"}}.dump();
    // Shares the vault, runtime, clock and repository with the fixture's service, so the two
    // differ only in what each service object keeps for itself.
    auto other = std::make_shared<wechat::BotService>(vault, runtime, [c = clock] { return c->load(); }, repository);

    // The seam decides what is tested: the same push gives a different right answer depending on
    // whether it is held before or after the message has gone out.
    struct Pair {
        const char* name;
        RaceSeam* seam;  // where the first request is held
        std::function<void(State&)> setup, first, second, check;
    };
    // The seam in the repository, which holds a request just before it stores its result. The
    // pairs on the service's own seam are held earlier, while the action itself is still to come.
    auto* write = &repository->seam;
    const Pair pairs[] = {
        {"two bindings of one identity, the second saved between the first's check and its insert", write,
         [&](State& s) {
             // Both sessions are confirmed for the same identity with different tokens, so each
             // poll on its own would be entitled to create the bot.
             fake.qrStatuses({confirmed("ilink-r1", "tok-r1a"), confirmed("ilink-r1", "tok-r1b")});
             s.bindA = startBind();
             s.bindB = startBind();
         },
         [&](State& s) { s.firstAnswer = poll(s.bindA); },
         [&](State& s) { s.secondAnswer = poll(s.bindB); },
         [&](State& s) {
             // The first had found no such bot in its check, yet must lose at the insert. The
             // second, which saved in between, keeps the only row.
             EXPECT_EQ(s.firstAnswer.msg, "该微信 Bot 已存在，请在原账户上执行重新扫码") << s.firstAnswer.raw;
             EXPECT_EQ(s.secondAnswer.data.value("status", ""), "CONFIRMED") << s.secondAnswer.raw;
             EXPECT_EQ(db().query<wechat::Bot>().whereEq("bot_id", "ilink-r1").count(), 1);
         }},
        {"an administrator's send, and the bot deleted between the send and its store", write,
         [&](State& s) { online(s, "ilink-r2"); },
         [&](State& s) { s.first = errorOf([&] { service->Send({s.bot, "u", "hello"}); }); }, remove,
         [&](State& s) {
             // The message had already gone out when the bot was deleted, so the send still
             // reports success. Its record must not be stored afterwards, or it would belong to no
             // bot.
             EXPECT_EQ(s.first, "");
             EXPECT_EQ(s.second, "");
             nothingLeft(s);
         }},
        {"a signed webhook push, and the bot deleted between the send and its store", write,
         [&](State& s) { online(s, "ilink-r3"); },
         [&](State& s) { s.firstAnswer = readEnvelope(push(s.on.key, pushBody, s.on.secret)); }, remove,
         [&](State& s) {
             EXPECT_EQ(s.firstAnswer.code, "1") << s.firstAnswer.raw;
             EXPECT_EQ(s.second, "");
             nothingLeft(s);
         }},
        {"a takeover send, and the bot deleted between the send and its store", write,
         [&](State& s) { online(s, "ilink-r4"); },
         [&](State& s) {
             // The empty user makes the service pick the latest contact, here the only one, "u".
             s.first = errorOf([&] { service->SendTakeover(llm::Context().withTimeout(20s), s.bot, "", "reply"); });
         },
         remove,
         [&](State& s) {
             EXPECT_EQ(s.first, "");
             EXPECT_EQ(s.second, "");
             nothingLeft(s);
         }},
        // The push had passed its check: it is sent and kept, as before a disable.
        {"a signed webhook push, and the bot disabled between the send and its store", write,
         [&](State& s) { online(s, "ilink-r5"); },
         [&](State& s) { s.firstAnswer = readEnvelope(push(s.on.key, pushBody, s.on.secret)); },
         [&](State& s) { s.second = errorOf([&] { service->SetEnabled({s.bot, false}); }); },
         [&](State& s) {
             EXPECT_EQ(s.firstAnswer.code, "1") << s.firstAnswer.raw;
             EXPECT_EQ(s.second, "");
             // Unlike a delete, a disable leaves the bot's row in place, so the message that went
             // out is stored and counted. The late write must not bring back the online status,
             // which the last check of this pair covers.
             EXPECT_EQ(messages(s.bot).size(), 1u);
             EXPECT_EQ(bot(s.bot).MessageCount, 1);
             EXPECT_EQ(bot(s.bot).Status, wechat::kStatusDisabled);
         }},
        // Another server's service, whose lock this one's does not see.
        {"first webhook credentials, made on another server between the read and the write", write,
         [&](State& s) { s.bot = addBot("ilink-r6", "tok-r6").ID; },
         [&](State& s) { s.credA = service->WebhookCredentials({"http://h", true, {s.bot, false}}); },
         [&](State& s) { s.credB = other->WebhookCredentials({"http://h", true, {s.bot, false}}); },
         [&](State& s) {
             // The first request had read a bot without credentials and would have written its
             // own. It has to take over what the second stored, since overwriting it would make
             // the secret already given out useless.
             auto stored = bot(s.bot);
             EXPECT_EQ(s.credA.WebhookURL, s.credB.WebhookURL);
             EXPECT_EQ(s.credA.WebhookURL, "http://h/v1/apps/wechat-bot/webhook/" + stored.WebhookKey);
             EXPECT_EQ(s.credA.WebhookSecret, "");  // made by the other: shown there only
             EXPECT_EQ(vault->Decrypt(stored.WebhookSecret), s.credB.WebhookSecret);
         }},
        {"a signed webhook push, and the bot disabled between its checks and the send", &service->seam,
         [&](State& s) { online(s, "ilink-r8"); },
         [&](State& s) { s.firstAnswer = readEnvelope(push(s.on.key, pushBody, s.on.secret)); },
         [&](State& s) { s.second = errorOf([&] { service->SetEnabled({s.bot, false}); }); },
         [&](State& s) {
             // Held before the send, the push must notice the change when it goes on: it is
             // refused with the offline message and nothing is stored.
             EXPECT_EQ(s.firstAnswer.msg, "微信 Bot 当前不在线") << s.firstAnswer.raw;
             EXPECT_EQ(s.second, "");
             EXPECT_EQ(messages(s.bot).size(), 0u);
         }},
        {"a signed webhook push, and the bot deleted between its checks and the send", &service->seam,
         [&](State& s) { online(s, "ilink-r9"); },
         [&](State& s) { s.firstAnswer = readEnvelope(push(s.on.key, pushBody, s.on.secret)); }, remove,
         [&](State& s) {
             // With the bot gone its key belongs to nobody, so the answer is the one for an
             // unknown key and not the one for an offline bot.
             EXPECT_EQ(s.firstAnswer.msg, "Webhook 认证失败") << s.firstAnswer.raw;
             EXPECT_EQ(s.second, "");
             nothingLeft(s);
         }},
        {"an enabling, and a disable between its write and the bot's start", &service->seam,
         [&](State& s) { s.bot = addBot("ilink-r7", "tok-r7", false).ID; },
         [&](State& s) { s.first = errorOf([&] { service->SetEnabled({s.bot, true}); }); },
         [&](State& s) { s.second = errorOf([&] { service->SetEnabled({s.bot, false}); }); },
         [&](State& s) {
             EXPECT_EQ(s.first, "");
             EXPECT_EQ(s.second, "");
             // The later request wins. If the enabling went on to start the bot without looking
             // again, a disabled bot would be left connected.
             EXPECT_FALSE(runtime->connected(s.bot));
             EXPECT_EQ(bot(s.bot).Status, wechat::kStatusDisabled);
             EXPECT_FALSE(bot(s.bot).Enabled);
         }},
    };
    for (const auto& p : pairs) {
        // Adds the pair's name to any failure below, which would otherwise show only the line
        // shared by all pairs.
        SCOPED_TRACE(p.name);
        // Fresh for each pair, so no answer carries over. The database is shared by all pairs of a
        // run, which is why each uses its own bot identity, from ilink-r1 to ilink-r9.
        State s;
        p.setup(s);
        // Holds the first request at the pair's seam, lets the second in and returns to the check
        // afterwards. The order of the two functions matters: swapping them would test a different
        // race.
        holdAndLetIn(db(), kind(), *p.seam, LetIn::kFirstHoldsNothing, [&] { p.first(s); }, [&] { p.second(s); });
        p.check(s);
    }
}

DV_ALL_DATABASES(WechatRaceTest);

}  // namespace
}  // namespace dv::test
