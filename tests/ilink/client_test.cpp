// The iLink client over real HTTP against the fake platform, and its pure
// formatting rules.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include "core/http/form.h"
#include "core/http/worker_pool.h"
#include "ilink/client.h"
#include "support/fake_ilink.h"
#include "support/manual_timers.h"
#include "toolkit/base64.h"
#include "test_util.h"

using namespace dv;
using namespace std::chrono_literals;
using dv::test::FakeILink;
using dv::test::ILinkScript;

namespace {

// The default token matters: the monitor tests queue messages and count open polls on the fake
// platform under "tok".
ilink::Client clientOn(const std::string& base, const std::string& token = "tok") {
    return ilink::NewClient(token, {ilink::WithBaseURL(base)});
}

using test::errorOf;

}  // namespace

TEST(ILinkFormat, ClientVersionUinAndClientId) {
    // The version packs into one number as major x 65536 + minor x 256 + patch. For 2.1.6 that is
    // 131072 + 256 + 6 = 131334, and for 300.1.1 it is 44 x 65536 + 256 + 1 = 2883841.
    struct Case {
        const char* version;
        uint32_t want;
    } cases[] = {
        {"2.1.6", 131334},
        {"1.x.3", 65536},      // an unreadable part and all after it count 0
        {"300.1.1", 2883841},  // 300 keeps its low 8 bits (44)
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(ilink::encodeClientVersion(c.version), c.want) << c.version;

    // The four bytes are read with the highest first as 3735928559, written as decimal text, and
    // that text is encoded in base64. The raw bytes themselves are not what gets encoded.
    EXPECT_EQ(ilink::encodeUin("\xDE\xAD\xBE\xEF"), "MzczNTkyODU1OQ==");
    // The id joins a millisecond time and four bytes in lower-case hex; the byte 0x01 keeps its
    // leading zero as "01".
    EXPECT_EQ(ilink::formatClientId(1700000000123, "\x01\xab\xcd\xef"), "zudaviru-weixin:1700000000123-01abcdef");
    // The explicit length is needed: built from the literal alone, the string would end at the
    // first zero byte and be empty.
    auto id = ilink::formatClientId(1, std::string("\0\0\0\0", 4));
    EXPECT_TRUE(std::regex_match(id, std::regex("^zudaviru-weixin:[0-9]+-[0-9a-f]{8}$"))) << id;
}

TEST(ILinkFormat, JoinUrlAndPollWait) {
    // A path in the base is kept, and exactly one slash joins it to the endpoint, whether or not
    // the base ends in one.
    struct Case {
        const char* base;
        const char* want;
    } cases[] = {
        {"http://h:1", "http://h:1/ilink/bot/getupdates"},
        {"http://h:1/", "http://h:1/ilink/bot/getupdates"},
        {"http://h:1/x/", "http://h:1/x/ilink/bot/getupdates"},
        {"http://h:1/x", "http://h:1/x/ilink/bot/getupdates"},
        {"http://h:1//x/./y/../", "http://h:1/x/ilink/bot/getupdates"},  // cleaned
    };
    for (const auto& c : cases) EXPECT_EQ(ilink::joinURL(c.base, "ilink/bot/getupdates"), c.want) << c.base;
    // Query values use form encoding: "+" becomes %2B, "/" becomes %2F, "=" becomes %3D and a
    // space becomes "+". An unescaped "+" would be read back as a space.
    EXPECT_EQ(ilink::joinURL("http://h", "p", "qrcode", "a+b/c= d"), "http://h/p?qrcode=a%2Bb%2Fc%3D+d");
    // A base without a scheme is refused instead of being taken for a relative path.
    EXPECT_THROW(ilink::joinURL("h.example", "p"), Error);

    // The first argument is the wait in use and the second the one just announced, both in
    // milliseconds.
    EXPECT_EQ(ilink::nextPollWait(0, 0), 0);         // none announced: the default stays
    EXPECT_EQ(ilink::nextPollWait(5000, 0), 5000);   // 0 keeps the previous wait
    EXPECT_EQ(ilink::nextPollWait(5000, 8000), 8000);
    EXPECT_EQ(ilink::nextPollWait(0, 1), 1000);      // held to 1 s .. 120 s
    EXPECT_EQ(ilink::nextPollWait(0, 99999999), 120000);
}

TEST(ILinkFormat, ExtractText) {
    auto withItems = [](std::vector<ilink::MessageItem> items) {
        ilink::WeixinMessage m;
        m.item_list = std::move(items);
        return m;
    };
    // Type 1 marks a text item; the text itself sits in text_item.
    auto text = [](const std::string& t) {
        ilink::MessageItem i;
        i.type = 1;
        i.text_item = ilink::TextItem{t};
        return i;
    };
    // The quoting item's own text is "mine", so the expected results show whether a quote line was
    // put in front of it.
    auto quoting = [&](ilink::MessageItem quoted, const std::string& title) {
        auto i = text("mine");
        i.ref_msg = ilink::RefMessage{std::make_shared<ilink::MessageItem>(std::move(quoted)), title};
        return i;
    };
    // Type 2 carries no text, so as a quoted item or as a list entry it adds nothing to the
    // result.
    ilink::MessageItem image;
    image.type = 2;
    image.image_item = ilink::ImageItem{};
    ilink::MessageItem voice;
    voice.type = 3;
    voice.voice_item = ilink::VoiceItem{};
    voice.voice_item->text = "transcript";
    // Says it is text but has no text_item, which must be handled like a quote with nothing in it.
    ilink::MessageItem emptyText;
    emptyText.type = 1;

    // A quoted text puts a line with title and text ahead of the sender's own. A quoted image
    // drops that line even though the title "T" is set. In a list, the image is passed over and
    // the voice item's transcript is used.
    struct Case {
        const char* name;
        ilink::WeixinMessage m;
        std::string want;
    } cases[] = {
        {"quote of a text", withItems({quoting(text("earlier"), "T")}), "[引用: T | earlier]\nmine"},
        {"quote of an image", withItems({quoting(image, "T")}), "mine"},
        {"empty title and quote", withItems({quoting(emptyText, "")}), "mine"},
        {"voice transcript", withItems({image, voice}), "transcript"},
        {"nothing", withItems({image}), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ilink::ExtractText(c.m), c.want) << c.name;
}

TEST(ILinkClient, RequestsOnTheWire) {
    FakeILink wire;
    // Without a hold, a poll that has no messages is answered at once, so the calls below don't
    // wait.
    wire.setHold(0ms);
    const std::string h = wire.url();
    // Holds the characters that a query changes when they are not escaped: plus, slash, equals and
    // space.
    const std::string code = "a+b/c= d";
    struct Case {
        std::string base;
        std::string prefix;
    } bases[] = {{h, ""}, {h + "/", ""}, {h + "/x/", "/x"}};
    // The calls run base by base, so request number i at an endpoint belongs to bases[i]; the path
    // check further down relies on this.
    for (const auto& b : bases) {
        auto c = clientOn(b.base);
        c.FetchQRCode({});
        c.PollQRStatus({}, code, "");
        c.GetUpdates({}, "", 0);
        c.SendText({}, "user-1", "hi", "ctx-1");
    }
    struct Op {
        const char* endpoint;
        const char* method;
    } ops[] = {{FakeILink::kQRCode, "GET"},
               {FakeILink::kQRStatus, "GET"},
               {FakeILink::kGetUpdates, "POST"},
               {FakeILink::kSendMessage, "POST"}};
    for (const auto& op : ops) {
        auto reqs = wire.requests(op.endpoint);
        // One request for each of the three bases. It must stop the test here, since the loop
        // indexes reqs up to 2.
        ASSERT_EQ(reqs.size(), 3u) << op.endpoint;
        for (size_t i = 0; i < 3; ++i) {
            const auto& r = reqs[i];
            EXPECT_EQ(r.method, op.method);
            EXPECT_EQ(r.path, bases[i].prefix + "/ilink/bot/" + op.endpoint) << bases[i].base;
            EXPECT_EQ(r.header("iLink-App-Id"), "bot");
            // The packed form of version 2.1.6, the same version that the bodies send as
            // channel_version.
            EXPECT_EQ(r.header("iLink-App-ClientVersion"), "131334");
            bool post = std::string(op.method) == "POST";
            // Comparing emptiness with !post checks both directions: these four headers must be
            // present on a POST and absent on a GET.
            for (const char* name : {"Content-Type", "AuthorizationType", "X-WECHAT-UIN", "Authorization"})
                EXPECT_EQ(r.header(name).empty(), !post) << op.endpoint << " " << name;
            if (!post) continue;
            EXPECT_EQ(r.header("Content-Type"), "application/json");
            EXPECT_EQ(r.header("AuthorizationType"), "ilink_bot_token");
            EXPECT_EQ(r.header("Authorization"), "Bearer tok");
            EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
            // The header decodes to decimal digits, the text form of a 32-bit number.
            std::string uin = toolkit::base64StdDecode(r.header("X-WECHAT-UIN"));
            // all_of accepts an empty string and stoull throws on one, so emptiness is ruled out
            // first.
            ASSERT_FALSE(uin.empty());
            EXPECT_TRUE(std::all_of(uin.begin(), uin.end(), ::isdigit)) << uin;
            EXPECT_LT(std::stoull(uin), 1ull << 32);
        }
    }
    EXPECT_EQ(wire.requests(FakeILink::kQRCode)[0].query, "bot_type=3");
    auto status = wire.requests(FakeILink::kQRStatus)[0];
    // Matches at position 0, a test for a prefix. The seven characters of "qrcode=" are then cut
    // off before decoding.
    ASSERT_EQ(status.query.rfind("qrcode=", 0), 0u);
    EXPECT_EQ(http::percentDecode(status.query.substr(7), true).value_or(""), code);
    // A fresh UIN per request.
    auto polls = wire.requests(FakeILink::kGetUpdates);
    EXPECT_NE(polls[0].header("X-WECHAT-UIN"), polls[1].header("X-WECHAT-UIN"));

    // The body is compared as text, which also fixes the order of its keys.
    EXPECT_EQ(polls[0].body, R"({"get_updates_buf":"","base_info":{"channel_version":"2.1.6"}})");
    auto sent = wire.requests(FakeILink::kSendMessage)[0].json();
    auto msg = sent["msg"];
    EXPECT_EQ(msg["from_user_id"], "");
    EXPECT_EQ(msg["to_user_id"], "user-1");
    EXPECT_EQ(msg["message_type"], 2);
    EXPECT_EQ(msg["message_state"], 2);
    EXPECT_EQ(msg["context_token"], "ctx-1");
    EXPECT_EQ(msg["item_list"], nlohmann::json::parse(R"([{"type":1,"text_item":{"text":"hi"}}])"));
    EXPECT_TRUE(std::regex_match(msg["client_id"].get<std::string>(),
                                 std::regex("^zudaviru-weixin:[0-9]+-[0-9a-f]{8}$")));
    // The six fields compared above and client_id make seven.
    EXPECT_EQ(msg.size(), 7u) << msg.dump();  // no other empty field
    EXPECT_EQ(sent["base_info"], nlohmann::json::parse(R"({"channel_version":"2.1.6"})"));

    // A token of white space sends no Authorization.
    clientOn(h, " \t ").GetUpdates({}, "c", 0);
    EXPECT_EQ(wire.upstream().last().header("Authorization"), "");
    // The type header goes out even when there is no token to go with it.
    EXPECT_EQ(wire.upstream().last().header("AuthorizationType"), "ilink_bot_token");
}

TEST(ILinkClient, Failures) {
    FakeILink fake;
    fake.setHold(0ms);
    auto c = clientOn(fake.url());
    // Cancelled before any call is made, so the calls that use it at the end must fail without
    // needing an answer from the fake.
    llm::Context cancelled = llm::Context().withCancel();
    cancelled.cancel();
    auto fetch = [&](const llm::Context& ctx) { c.FetchQRCode(ctx); };
    // A server error while polling the QR status is no error for the caller but reads as "wait",
    // so polling can go on. The cases that must throw call PollQRStatus directly, without this
    // check.
    auto status = [&](const llm::Context& ctx) { EXPECT_EQ(c.PollQRStatus(ctx, "q", "").status, "wait"); };
    auto poll = [&](const llm::Context& ctx) { c.GetUpdates(ctx, "cur", 0); };
    auto send = [&](const llm::Context& ctx) { c.SendText(ctx, "u", "t", "k"); };
    struct Case {
        const char* name;
        const char* endpoint;
        ILinkScript script;
        std::function<void(const llm::Context&)> call;
        std::string want;  // "" = no error
        // Set where the message ends in the JSON parser's own wording, which the test leaves open.
        bool prefixOnly = false;
    } cases[] = {
        {"fetch 500", FakeILink::kQRCode, {.status = 500, .rawBody = "boom"}, fetch, "ilink: fetch QR code: ilink: http 500: boom"},
        {"status 500", FakeILink::kQRStatus, {.status = 500, .rawBody = "boom"}, status, ""},
        {"poll 500", FakeILink::kGetUpdates, {.status = 500, .rawBody = "boom"}, poll, "ilink: http 500: boom"},
        {"send 500", FakeILink::kSendMessage, {.status = 500, .rawBody = "boom"}, send, "ilink: http 500: boom"},
        {"fetch bad json", FakeILink::kQRCode, {.rawBody = "{bad"}, fetch, "ilink: unmarshal QR response: ", true},
        {"status bad json", FakeILink::kQRStatus, {.rawBody = "{bad"}, [&](const llm::Context& ctx) { c.PollQRStatus(ctx, "q", ""); },
         "ilink: unmarshal QR status: ", true},
        {"poll bad json", FakeILink::kGetUpdates, {.rawBody = "[1"}, poll, "ilink: unmarshal getUpdates: ", true},
        {"poll wrong type", FakeILink::kGetUpdates, {.rawBody = R"({"ret":"0"})"}, poll, "ilink: unmarshal getUpdates: ", true},
        {"send body ignored", FakeILink::kSendMessage, {.rawBody = "{bad"}, send, ""},
    };
    for (auto& k : cases) {
        // Set just before the one call it answers, so that a case gets its own script.
        fake.script(k.endpoint, k.script);
        std::string got = errorOf([&] { k.call(llm::Context()); });
        if (k.prefixOnly)
            EXPECT_EQ(got.rfind(k.want, 0), 0u) << k.name << ": " << got;
        else
            EXPECT_EQ(got, k.want) << k.name;
    }
    // A refused connection reads as "wait" too.
    EXPECT_EQ(clientOn("http://127.0.0.1:1").PollQRStatus({}, "q", "").status, "wait");

    // A cancelled context gives the context's error, flagged as cancelled.
    std::vector<std::function<void(const llm::Context&)>> calls = {
        fetch, poll, send, [&](const llm::Context& ctx) { c.PollQRStatus(ctx, "q", ""); }};
    // The status poll is in this list too: unlike a server error, a cancelled context must not be
    // turned into "wait", or a caller that wants to stop would keep polling.
    for (auto& call : calls) {
        try {
            call(cancelled);
            ADD_FAILURE() << "no error";
        } catch (const llm::TransportError& e) {
            EXPECT_TRUE(e.cancelled());
            EXPECT_NE(std::string(e.what()).find("context canceled"), std::string::npos) << e.what();
        }
    }

    // The poll's own deadline: an empty batch carrying the cursor sent.
    fake.script(FakeILink::kGetUpdates, {.hang = 3000ms});
    // The 300 ms limit ends well before the 3000 ms that the fake holds its answer. This is an
    // ordinary end for a long poll, so it gives a batch and not an exception, and the caller can
    // carry on with the returned cursor.
    auto batch = c.GetUpdates({}, "cur-7", 300);
    EXPECT_TRUE(batch.msgs.empty());
    EXPECT_EQ(batch.get_updates_buf, "cur-7");
    EXPECT_EQ(batch.ret, 0);
}

TEST(ILinkClient, InvalidUtf8IsReplaced) {
    FakeILink fake;
    // 0xff is never valid in UTF-8, and 0xc3 opens a two-byte character that the closing quote
    // cuts off.
    fake.script(FakeILink::kGetUpdates,
                {.rawBody = "{\"msgs\":[{\"from_user_id\":\"u\xff\",\"item_list\":[{\"type\":1,\"text_item\":{\"text\":\"a\xc3\"}}]}]}"});
    auto batch = clientOn(fake.url()).GetUpdates({}, "", 0);
    ASSERT_EQ(batch.msgs.size(), 1u);
    // EF BF BD is the replacement character U+FFFD. One stands for each bad byte, and the text
    // around it survives.
    EXPECT_EQ(batch.msgs[0].from_user_id, "u\xEF\xBF\xBD");
    EXPECT_EQ(ilink::ExtractText(batch.msgs[0]), "a\xEF\xBF\xBD");
    // Sending bad bytes is replaced the same way instead of failing.
    clientOn(fake.url()).SendText({}, "u", "x\xff", "k");
    EXPECT_EQ(fake.requests(FakeILink::kSendMessage).back().json()["msg"]["item_list"][0]["text_item"]["text"],
              "x\xEF\xBF\xBD");
}

namespace {

// Runs Monitor on a pool of its own, with timers that the test moves.
struct MonitorHarness {
    // Declared before the pool and so destroyed after it: jobs still running while the pool ends
    // may ask for a pause.
    test::ManualTimers timers;
    http::WorkerPool steps{http::WorkerPool::Options{.minThreads = 0, .maxThreads = 2}};
    // Can be set once and its future taken once, so a harness serves one start and one waitEnd.
    std::promise<std::string> ended;

    // The loop runs as jobs on the harness's pool, takes its pauses from the manual timers and
    // reports its end through the promise. These callbacks hold this, so the harness must outlive
    // the loop.
    std::shared_ptr<ilink::Watch> start(const ilink::Client& c, const llm::Context& ctx, ilink::MonitorHooks hooks,
                                        std::function<void(const ilink::WeixinMessage&)> handler = nullptr) {
        // Tests that don't look at messages leave the handler out and get one that does nothing.
        if (!handler) handler = [](const ilink::WeixinMessage&) {};
        ilink::MonitorRunner runner{[this](std::function<void()> f) { steps.submit(std::move(f)); }, &timers};
        return c.Monitor(ctx, std::move(handler), std::move(hooks), runner,
                         [this](const std::string& e) { ended.set_value(e); });
    }
    // The loop's end text, or "running" when it has not ended.
    std::string waitEnd() {
        auto f = ended.get_future();
        // Gives up after ten seconds, so a loop that does not stop fails the comparison instead of
        // hanging the test.
        return f.wait_for(10s) == std::future_status::ready ? f.get() : "running";
    }
    // Lets the next `n` pauses pass, each once it has begun.
    void passPauses(int n) {
        for (int i = 0; i < n; ++i) {
            // The loop starts its pause on a pool thread, so firing without this wait could come
            // before there is a timer to fire. A failed assertion leaves this helper, not the
            // calling test.
            ASSERT_TRUE(timers.waitPending(1)) << "pause " << i;
            timers.fireNext();
        }
    }
};

// Lets the expected pauses be written as plain numbers and compared with the list that the timers
// recorded.
std::vector<std::chrono::milliseconds> ms(std::initializer_list<int64_t> values) {
    std::vector<std::chrono::milliseconds> out;
    for (auto v : values) out.emplace_back(v);
    return out;
}

}  // namespace

// Two failures, a good batch, then three failures. The good batch sets the count back, so the
// pauses are 2 s, 2 s, none, 2 s, 2 s and then 30 s at the third failure in a row. Without that
// reset, the third failure overall would already bring the long pause.
TEST(ILinkMonitor, BackOffCounts) {
    FakeILink fake;
    fake.setHold(0ms);
    for (int i = 0; i < 2; ++i) fake.script(FakeILink::kGetUpdates, {.status = 500, .rawBody = "boom"});
    fake.script(FakeILink::kGetUpdates, {});  // a good (empty) batch
    for (int i = 0; i < 3; ++i) fake.script(FakeILink::kGetUpdates, {.status = 500, .rawBody = "boom"});
    MonitorHarness h;
    // Filled by the running loop, and read after waitEnd has seen the loop end.
    std::vector<std::string> errors;
    ilink::MonitorHooks hooks;
    hooks.onError = [&](const std::exception& e) { errors.push_back(e.what()); };
    auto watch = h.start(clientOn(fake.url()), llm::Context(), hooks);
    h.passPauses(4);
    // Four short pauses have passed, so the one pending now is the long one. Waiting for it makes
    // sure that the stop falls inside it.
    ASSERT_TRUE(h.timers.waitPending(1));
    watch->stop();  // inside the long pause, which ends at once
    EXPECT_EQ(h.waitEnd(), "context canceled");
    EXPECT_EQ(h.timers.asked(), ms({2000, 2000, 2000, 2000, 30000}));
    // Stopping also removes the pending timer instead of leaving it to fire later.
    EXPECT_EQ(h.timers.pending(), 0u);
    EXPECT_EQ(fake.count(FakeILink::kGetUpdates), 6u);
    ASSERT_EQ(errors.size(), 5u);
    EXPECT_EQ(errors[0], "getUpdates (1/3): ilink: http 500: boom");
    EXPECT_EQ(errors[4], "getUpdates (3/3): ilink: http 500: boom");
}

TEST(ILinkMonitor, SessionExpiryPausesAndKeepsTheCursor) {
    FakeILink fake;
    fake.setHold(0ms);
    // The code -14 means an expired session in errcode as well as in ret; the two scripts put it
    // in one field each.
    fake.script(FakeILink::kGetUpdates, {.fields = {{"ret", 0}, {"errcode", -14}, {"errmsg", "gone"}}});
    fake.script(FakeILink::kGetUpdates, {.fields = {{"ret", -14}, {"errcode", 0}}});
    MonitorHarness h;
    ilink::MonitorHooks hooks;
    hooks.initialCursor = "c0";
    std::vector<std::string> events;
    hooks.onSessionExpired = [&] { events.push_back("expired"); };
    hooks.onError = [&](const std::exception& e) {
        // The hook gets the specific type, so a caller can tell an answer of the platform from a
        // transport failure.
        EXPECT_NE(dynamic_cast<const ilink::APIError*>(&e), nullptr);
        events.push_back(e.what());
    };
    auto watch = h.start(clientOn(fake.url()), llm::Context(), hooks);
    // Lets the first pause pass, so that the second poll is sent and answered before the wait on
    // the next line returns.
    h.passPauses(1);
    ASSERT_TRUE(h.timers.waitPending(1));
    EXPECT_EQ(fake.count(FakeILink::kGetUpdates), 2u) << "no poll during a pause";
    watch->stop();
    EXPECT_EQ(h.waitEnd(), "context canceled");
    // For each expiry, onSessionExpired is called ahead of onError.
    EXPECT_EQ(events, (std::vector<std::string>{"expired", "ilink: api error ret=0 errcode=-14 errmsg=gone", "expired",
                                                "ilink: api error ret=-14 errcode=0 errmsg="}));
    // An hour each time. Expiry does not follow the 2 s and 30 s steps used for failed polls.
    EXPECT_EQ(h.timers.asked(), ms({3600000, 3600000}));
    auto polls = fake.requests(FakeILink::kGetUpdates);
    ASSERT_EQ(polls.size(), 2u);
    // The failed answers bring no new cursor, so the second poll repeats the initial one and no
    // message is skipped.
    for (const auto& p : polls) EXPECT_EQ(p.json()["get_updates_buf"], "c0");
}

TEST(ILinkMonitor, AnnouncedWaitAndTimeOutCursor) {
    FakeILink fake;
    fake.setHold(0ms);
    // The scripted answers take the place of this queued message, which is why the handler sees
    // just id 9 below.
    fake.queue("tok", dv::test::textMessage(1, "u", "one"));
    // The first batch asks for 1 ms, held to 1 s; a poll held 300 ms still
    // gets its message; a poll held 5 s times out and keeps the cursor.
    fake.script(FakeILink::kGetUpdates, {.fields = {{"longpolling_timeout_ms", 1}, {"get_updates_buf", "c1"}}});
    // The 300 ms delay fits into the one-second wait. Had the announced 1 ms been used as it
    // stands, this poll would time out and message 9 would not arrive.
    fake.script(FakeILink::kGetUpdates, {.fields = {{"get_updates_buf", "c2"}, {"msgs", {{{"message_id", 9}}}}},
                                         .hang = 300ms});
    // Longer than the one-second wait, so the client gives up first and hands back the cursor it
    // sent, "c2".
    fake.script(FakeILink::kGetUpdates, {.hang = 5000ms});
    llm::Context ctx = llm::Context().withCancel();
    std::vector<std::string> cursors;
    std::vector<int64_t> got;
    ilink::MonitorHooks hooks;
    hooks.onCursor = [&](const std::string& cur) {
        cursors.push_back(cur);
        // The third cursor comes from the timed-out poll. Cancelling here ends the loop before it
        // can ask the fake for an unscripted answer.
        if (cursors.size() == 3) ctx.cancel();
    };
    // Declared after the variables that the hooks capture, so its pool has ended before they are
    // destroyed.
    MonitorHarness h;
    // The returned Watch is dropped; the loop goes on without it and is ended through ctx.
    h.start(clientOn(fake.url()), ctx, hooks, [&](const ilink::WeixinMessage& m) { got.push_back(m.message_id); });
    EXPECT_EQ(h.waitEnd(), "context canceled");
    EXPECT_EQ(cursors, (std::vector<std::string>{"c1", "c2", "c2"}));
    EXPECT_EQ(got, (std::vector<int64_t>{9}));
    // Neither a good batch nor a timed-out poll leads to a pause: the next poll follows at once.
    EXPECT_TRUE(h.timers.asked().empty());
}

// The loop's end is waited for far inside the 20-second hold, which a missed
// cancel would wait out.
TEST(ILinkMonitor, CancelEndsAHeldPoll) {
    FakeILink fake;
    fake.setHold(20000ms);
    MonitorHarness h;
    llm::Context ctx = llm::Context().withCancel();
    h.start(clientOn(fake.url()), ctx, {});
    // Without this wait the cancel could come before the request has reached the fake, and no held
    // poll would be tested.
    ASSERT_TRUE(fake.waitFor([&] { return fake.openPolls("tok") == 1; }, 5000ms));
    ctx.cancel();
    EXPECT_EQ(h.waitEnd(), "context canceled");
    // The cancel must close the connection as well; otherwise the fake would count the poll as
    // open until its hold runs out.
    EXPECT_TRUE(fake.waitFor([&] { return fake.openPolls("tok") == 0; }, 5000ms));
}
