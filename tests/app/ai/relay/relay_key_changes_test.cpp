// Key and route changes made on this server against calls over loopback: a
// change that has answered holds for every call that starts after it, whole
// and streamed, however many look-ups and reads are under way; and a key in
// use is never refused while the database restarts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "app/ai/service/ai_store.h"
#include "app/ai/service/keys/access_token_service.h"
#include "app/ai/service/resources/channel_service.h"
#include "gateway_fixture.h"
#include "support/gate.h"

using namespace dv;
using namespace dv::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Both routes of the switch test are given this same map, so a call for gpt can be served by
// either of them.
constexpr const char* kModels = R"({"gpt":"up"})";

json answer() {
    return {{"id", "chatcmpl-up"},
            {"object", "chat.completion"},
            {"model", "up"},
            {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "ok"}}}, {"finish_reason", "stop"}}}},
            {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 2}}}};
}

// A streamed call is told from a whole one by searching the upstream body for "stream":true
// written without a space. If the gateway ever spaced its JSON, every call would get the whole
// answer here.
Reply upstreamReply(const RecordedRequest& r) {
    if (r.body.find("\"stream\":true") == std::string::npos) return Reply::json(200, answer());
    return Reply::sse({sseData(json{{"id", "up"}, {"choices", {{{"index", 0}, {"delta", {{"content", "ok"}}}}}}}),
                       sseData(std::string("[DONE]"))});
}

// One call as it started and ended: `start` on the test's sequence.
struct Call {
    // Taken before the request is sent. A start above the stamp of a change therefore means the
    // call began after that change had answered; a smaller one may have overlapped it.
    uint64_t start;
    int status;
};

// Sets up one fake upstream behind one route, and a key service working on the fixture's own
// index, so that a key change and the gateway's look-ups meet in the same memory. Calls and
// changes draw their stamps from one counter, which puts them in a single order.
class RelayKeyChanges : public GatewayFixture {
protected:
    void SetUp() override {
        GatewayFixture::SetUp();
        // A skip or fatal failure in the base does not leave this function by itself, and the
        // lines below need what the base set up.
        if (IsSkipped() || HasFatalFailure()) return;
        up = std::make_unique<FakeUpstream>(upstreamReply);
        channel = addRoute("compat", up->url(), kModels);
        keys = std::make_unique<ai::AccessTokenService>(vault, ai::globalDatabase, &index);
    }

    // A key saved as the administrator saves one; its plain text.
    std::string create(const std::string& name, const std::string& spendRule = "") {
        ai::AccessTokenSaveParams p;
        p.token.RateLimitRule = spendRule;
        p.caller = {7, "admin"};
        p.token.Name = name;
        p.token.ChannelId = channel;
        p.token.Models = "gpt";
        // High enough that the rate limit refuses none of the calls a test makes; a refusal would
        // be counted as a key or route fault.
        p.token.Rpm = 1000000;
        return keys->Save(p).token;
    }
    // Takes the first row of that name, so a test must give each of its keys a name of its own.
    int64_t idOf(const std::string& name) {
        return db().query<ai::AccessToken>().where("name = ?", name).first().ID;
    }
    // Every third call streamed.
    int call(const std::string& key, int n) {
        // Call numbers 0, 3 and 6 are streamed, 1, 2, 4 and 5 are whole. Only the status is
        // returned, so the tests judge admission and not the content of the answer.
        const std::string body = std::string(R"({"model":"gpt",)") + (n % 3 == 0 ? R"("stream":true,)" : "") +
                                 R"("messages":[{"role":"user","content":"hi"}]})";
        return post("/v1/chat/completions", body, bearer(key)).status;
    }
    // `threads` callers, each calling `key()` until `more(calls it made)`
    // says stop; every call is stamped with `seq` before it is sent.
    std::vector<Call> callers(int threads, const std::function<std::string()>& key,
                              const std::function<bool(const std::vector<Call>&)>& more, Gate* go = nullptr) {
        // Each thread writes to its own list and the lists are joined after the threads end, so no
        // lock is needed. `key` and `more` run on all threads at once: what they share must be
        // atomic, or written before the gate opens.
        std::vector<std::vector<Call>> each(threads);
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                // Waiting comes before the key is asked for, because the changer writes the text
                // just before it opens the gate.
                if (go) go->wait();
                const std::string text = key();
                // Numbers never repeat between callers: of 50, caller 3 makes calls 3, 53, 103 and
                // 153. With 24 or 30 callers the step is a multiple of 3, so one caller stays
                // streamed or whole for its entire run and the mix is across callers.
                for (int n = t; more(each[t]); n += threads) {
                    const uint64_t start = ++seq;
                    each[t].push_back({start, call(text, n)});
                }
            });
        for (auto& th : pool) th.join();
        std::vector<Call> all;
        for (auto& v : each) all.insert(all.end(), v.begin(), v.end());
        return all;
    }
    static int countIf(const std::vector<Call>& calls, const std::function<bool(const Call&)>& pred) {
        int n = 0;
        for (const auto& c : calls) n += pred(c) ? 1 : 0;
        return n;
    }

    std::unique_ptr<FakeUpstream> up;
    int64_t channel = 0;
    std::unique_ptr<ai::AccessTokenService> keys;
    std::atomic<uint64_t> seq{0};
};

TEST_P(RelayKeyChanges, ANewKeyOrTextIsAdmittedForEveryCallAtOnce) {
    const std::string warm = create("warm");
    // Makes the gateway look a key up before the change, so the new text has to reach an index
    // already in use.
    ASSERT_EQ(call(warm, 1), 200);
    struct Case {
        const char* name;
        std::function<std::string()> change;
    } cases[] = {
        {"created", [&] { return create("fresh"); }},
        {"reset", [&] { return keys->ResetToken({idOf("warm")}).token; }},
    };
    for (const auto& c : cases) {
        Gate go;
        std::string text;
        std::thread changer([&] {
            text = c.change();  // answered: the callers go
            go.release();
        });
        auto calls = callers(
            50, [&] { return text; }, [](const std::vector<Call>& mine) { return mine.size() < 4; }, &go);
        changer.join();
        // 50 callers with 4 calls each; a smaller total would mean callers stopped early.
        ASSERT_EQ(calls.size(), 200u);
        EXPECT_EQ(countIf(calls, [](const Call& x) { return x.status != 200; }), 0) << c.name;
    }
}

TEST_P(RelayKeyChanges, ARevokedKeyIsRefusedForEveryCallStartedAfterTheAnswer) {
    // A key with a spend limit is admitted on the worker path, which reads its spend.
    const std::string spendRule = R"({"enabled":true,"fiveHourAmount":1000,"dayAmount":0,"sevenDayAmount":0})";
    struct Case {
        const char* name;
        std::function<void(int64_t)> revoke;
        std::string rule;
    } cases[] = {
        {"disabled", [&](int64_t id) { keys->ChangeStatus({id, 2}); }, ""},
        {"deleted", [&](int64_t id) { keys->Delete({id}); }, ""},
        {"reset", [&](int64_t id) { keys->ResetToken({id}); }, ""},
        {"disabled, spend limit", [&](int64_t id) { keys->ChangeStatus({id, 2}); }, spendRule},
    };
    for (const auto& c : cases) {
        // The case's name serves as the key's name, so every case revokes a key of its own.
        const std::string text = create(c.name, c.rule);
        const int64_t id = idOf(c.name);
        // Until the change has answered no start is above this value, so no call counts as a late
        // one and the callers keep going.
        std::atomic<uint64_t> answeredAt{UINT64_MAX};
        std::atomic<int> admitted{0};
        std::thread changer([&] {
            // Callers are under way, a few of them admitted.
            ASSERT_TRUE(eventually([&] { return admitted >= 40; }));
            c.revoke(id);
            // Stamped after the revocation returned. Calls with a smaller start may have been
            // under way and are allowed either outcome.
            answeredAt = ++seq;
        });
        // Each caller goes on for six calls started after the answer.
        auto calls = callers(
            24, [&] { return text; },
            [&](const std::vector<Call>& mine) {
                // This runs before every call and sees the previous one last in the list, so each
                // admitted call is counted once.
                if (!mine.empty() && mine.back().status == 200) ++admitted;
                if (mine.size() >= 2000) return false;  // the change never answered
                return countIf(mine, [&](const Call& x) { return x.start > answeredAt; }) < 6;
            });
        changer.join();
        EXPECT_EQ(countIf(calls, [&](const Call& x) { return x.start > answeredAt && x.status != 401; }), 0)
            << c.name;
    }
}

TEST_P(RelayKeyChanges, AKeyJustCreatedAndSavedAgainAndAgainIsNeverRefused) {
    ASSERT_EQ(call(create("warm"), 1), 200);  // the index has read its keys
    Gate go;
    std::string text;
    std::atomic<bool> saving{true};
    std::thread saver([&] {
        text = create("busy");
        go.release();
        const int64_t id = idOf("busy");
        for (int i = 0; i < 8; ++i) {
            ai::AccessTokenSaveParams p;
            p.caller = {7, "admin"};
            // The stored row is read back and saved whole with a new remark, so the key's text
            // stays the same and each save has to leave it usable.
            p.token = db().getById<ai::AccessToken>(id);
            p.token.Remark = "save " + std::to_string(i);
            keys->Save(p);
        }
        saving = false;
    });
    // Calls go on for a few rounds after the last save.
    std::atomic<int> after{0};
    // `after` moves only once saving is over, since the first operand short-circuits. The 80
    // further calls are shared by the 40 callers, about two each.
    auto calls = callers(
        40, [&] { return text; }, [&](const std::vector<Call>&) { return saving || ++after <= 80; }, &go);
    saver.join();
    EXPECT_GT(calls.size(), 80u);
    EXPECT_EQ(countIf(calls, [](const Call& x) { return x.status != 200; }), 0);
}

TEST_P(RelayKeyChanges, ARouteSwitchHoldsForEveryCallAfterIt) {
    FakeUpstream other(upstreamReply);
    const int64_t next = addRoute("compat", other.url(), kModels);
    // The deleter does nothing because the fixture owns the service; a normal one would destroy it
    // a second time.
    ai::ChannelService channels(std::shared_ptr<ai::GatewayService>(service.get(), [](ai::GatewayService*) {}),
                                ai::AIStore([this]() -> db::Executor& { return db(); }));
    const ai::StatusChangeParams offNext{next, 2};
    channels.ChangeStatus(&offNext);
    const std::string text = create("router");
    // With the second route switched off, the call must land on the first, which the zero count on
    // the other upstream confirms.
    ASSERT_EQ(call(text, 1), 200);
    ASSERT_EQ(other.requestCount(), 0u);

    Gate go;
    std::thread changer([&] {
        const ai::StatusChangeParams onNext{next, 1}, offFirst{channel, 2};
        // The new route goes on before the old one goes off, so there is no moment without a route
        // for the model.
        channels.ChangeStatus(&onNext);
        channels.ChangeStatus(&offFirst);
        go.release();
    });
    // May be read while the changer is still working, but no call is in flight yet, so the count
    // is settled.
    const size_t firstBefore = up->requestCount();
    auto calls = callers(
        50, [&] { return text; }, [](const std::vector<Call>& mine) { return mine.size() < 4; }, &go);
    changer.join();
    EXPECT_EQ(countIf(calls, [](const Call& x) { return x.status != 200; }), 0);
    EXPECT_EQ(up->requestCount(), firstBefore);
    // Exactly one upstream request for each of the 50 x 4 calls, so nothing was sent twice either.
    EXPECT_EQ(other.requestCount(), 200u);
}

DV_ALL_DATABASES(RelayKeyChanges);

// PostgreSQL stopped and started (DORVEX_TEST_PG_CTL from scripts/testdb.sh)
// while a key in long use is called.
class RelayKeyOutage : public RelayKeyChanges {};

TEST_P(RelayKeyOutage, AKeyInUseIsNeverRefusedWhileTheDatabaseIsAway) {
    const char* ctl = std::getenv("DORVEX_TEST_PG_CTL");
    if (!ctl || !*ctl) GTEST_SKIP() << "DORVEX_TEST_PG_CTL is not set";
    const std::string text = create("long-used");
    auto polling = index.pollInBackground(ai::globalDatabase, vault);
    // These calls go through `call` directly and leave `seq` untouched, so the 100 awaited below
    // come from the callers alone.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(call(text, i), 200);

    std::atomic<uint64_t> stoppedAt{UINT64_MAX}, startedAt{UINT64_MAX};
    std::atomic<int> afterStart{0};
    std::thread ctlThread([&] {
        ASSERT_TRUE(eventually([&] { return seq >= 100; }));
        ASSERT_EQ(std::system((std::string(ctl) + " stop >/dev/null 2>&1").c_str()), 0);
        stoppedAt = ++seq;
        // Calls go on while the database is away.
        ASSERT_TRUE(eventually([&] { return seq >= stoppedAt + 300; }, 60s));
        ASSERT_EQ(std::system((std::string(ctl) + " start >/dev/null 2>&1").c_str()), 0);
        startedAt = ++seq;
    });
    auto calls = callers(
        30, [&] { return text; },
        [&](const std::vector<Call>& mine) {
            // Each caller stops after 400 calls at the latest, even if the database never returns.
            // Otherwise the callers share 300 more calls once it is back.
            return mine.size() < 400 && (startedAt == UINT64_MAX || ++afterStart <= 300);
        });
    ctlThread.join();
    const int during = countIf(calls, [&](const Call& x) { return x.start > stoppedAt && x.start < startedAt; });
    // The start waits for 300 stamps after the stop, so fewer here would mean the outage was not
    // really exercised.
    EXPECT_GE(during, 300);
    // Other failures are tolerated while the database is away; a 401 is not, as it would tell the
    // holder of a good key that the key is bad.
    EXPECT_EQ(countIf(calls, [](const Call& x) { return x.status == 401; }), 0) << during << " calls while away";
}

INSTANTIATE_TEST_SUITE_P(Db, RelayKeyOutage, ::testing::Values(DbKind::Postgres), DbKindName());

}  // namespace
