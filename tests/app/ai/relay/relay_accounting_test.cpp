// Accounting through the batching writer: every answered call counted once
// in the key's row after a shutdown, spend still in the writer's hands
// refusing calls, key state served from memory and kept fresh, and a
// database outage that loses nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "app/ai/service/keys/access_token_key.h"
#include "app/ai/service/keys/access_token_service.h"
#include "app/ai/service/keys/call_log_sink.h"
#include "gateway_fixture.h"
#include "support/eventually.h"
#include "../keys/keys_support.h"
#include "support/eventually.h"

using namespace dv;
using namespace dv::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

json answer(int prompt, int completion) {
    return {{"id", "chatcmpl-up"},
            {"object", "chat.completion"},
            {"model", "up"},
            {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "ok"}}}, {"finish_reason", "stop"}}}},
            {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", completion}}}};
}

std::string chat() { return R"({"model":"gpt","messages":[{"role":"user","content":"hi"}]})"; }

// 100 prompt tokens at $10/M and 20 completion tokens at $50/M: 2000 micro-USD a call.
constexpr const char* kPricing =
    R"([{"model":"gpt","tokenPriceUnit":"perMillion","inputPricePerMTokens":10,"outputPricePerMTokens":50}])";

class RelayAccounting : public GatewayFixture {
protected:
    void SetUp() override {
        GatewayFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        up = std::make_unique<FakeUpstream>([](const RecordedRequest&) { return Reply::json(200, answer(100, 20)); });
        int64_t ch = addRoute("compat", up->url());
        db().query<ai::Channel>().where("id = ?", ch).update({{"model_pricing", std::string(kPricing)}});
        service->invalidateRouteTargets();
    }
    void TearDown() override {
        if (sink) sink->Close(std::chrono::steady_clock::now() + 10s);
        GatewayFixture::TearDown();
    }
    // The writer, flushing only full batches of `batch` until it is closed.
    void useWriter(int64_t batch) {
        sink = std::make_shared<ai::AsyncCallLogSink>(
            repo, [batch] { return ai::AsyncLogOptions{4096, batch, std::chrono::milliseconds(3600000)}; },
            [this](const std::string& err, const ai::CallLog&) {
                std::lock_guard lock(mu);
                failures.push_back(err);
            });
        service->logSink = sink;
    }
    int call(const std::string& key) { return post("/v1/chat/completions", chat(), bearer(key)).status; }

    std::unique_ptr<FakeUpstream> up;
    std::shared_ptr<ai::AsyncCallLogSink> sink;
    std::mutex mu;
    std::vector<std::string> failures;
};

TEST_P(RelayAccounting, EveryAnsweredCallCountsOnceAfterShutdown) {
    useWriter(16);
    auto k = addKey("sk-many");
    auto other = addKey("sk-other");
    // No per-minute limit (the table's default is 60 requests).
    db().query<ai::AccessToken>().where("id IN ?", std::vector<int64_t>{k.ID, other.ID}).update({{"rpm", 0}});
    index.clear();
    constexpr int kThreads = 24, kEach = 6;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                if (call(t % 3 == 0 ? "sk-other" : "sk-many") == 200) ++ok;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), kThreads * kEach);
    sink->Close(std::chrono::steady_clock::now() + 20s);

    auto all = logs();
    EXPECT_EQ(all.size(), static_cast<size_t>(ok.load()));
    EXPECT_TRUE(failures.empty());
    for (const auto& id : {k.ID, other.ID}) {
        int64_t calls = 0, prompt = 0, completion = 0, cost = 0;
        for (const auto& l : all) {
            if (l.AccessTokenId != id) continue;
            ++calls;
            prompt += l.PromptTokens;
            completion += l.CompletionTokens;
            cost += l.CostMicroUsd;
        }
        auto row = key(id);
        EXPECT_GT(calls, 0);
        EXPECT_EQ(row.SuccessCount, calls);
        EXPECT_EQ(row.FailureCount, 0);
        EXPECT_EQ(row.PromptTokensTotal, prompt);
        EXPECT_EQ(row.CompletionTokensTotal, completion);
        EXPECT_EQ(row.UsedMicroUsd, cost);
        EXPECT_EQ(cost, 2000 * calls);
        EXPECT_GT(row.LastUsedAt, 0);
    }
    // A call after the writer closed is not logged, but its usage counts.
    const int64_t before = key(k.ID).SuccessCount;
    EXPECT_EQ(call("sk-many"), 200);
    EXPECT_EQ(key(k.ID).SuccessCount, before + 1);
    EXPECT_EQ(logs().size(), all.size());
}

TEST_P(RelayAccounting, SpendStillInTheWritersHandsRefusesTheNextCall) {
    struct Case {
        const char* name;
        std::function<void(ai::AccessToken&)> limit;
        int status;
    } cases[] = {
        {"quota", [](ai::AccessToken& t) { t.QuotaAmount = 0.002, t.QuotaMicroUsd = 2000; }, 402},
        {"five-hour window",
         [](ai::AccessToken& t) {
             t.RateLimitRule = R"({"enabled":true,"fiveHourAmount":0.002,"dayAmount":0,"sevenDayAmount":0})";
         },
         429},
    };
    useWriter(1000);  // nothing is written before the end of the test
    for (const auto& c : cases) {
        std::string text = std::string("sk-") + c.name;
        ai::AccessToken t;
        t.Name = c.name;
        t.Token = vault->Encrypt(text);
        t.Status = 1;
        c.limit(t);
        db().create(t);
        index.clear();
        EXPECT_EQ(call(text), 200) << c.name;
        EXPECT_EQ(call(text), c.status) << c.name;
        EXPECT_EQ(key(t.ID).UsedMicroUsd, 0) << c.name;
    }
    EXPECT_TRUE(logs().empty());
    sink->Close(std::chrono::steady_clock::now() + 10s);
    EXPECT_EQ(logs().size(), 2u);
}

DV_ALL_DATABASES(RelayAccounting);

// Key state held in memory, against a second server on the same database.
class KeyStateFreshness : public KeysDbTest {
protected:
    int64_t found(const std::string& text) {
        try {
            return local->FindAccessToken({text}).ID;
        } catch (const Error&) {
            return 0;
        }
    }
    std::atomic<int64_t> clockMs{1'000'000};
    ai::AccessTokenIndex here{[this] { return clockMs.load(); }};
    std::shared_ptr<ai::GatewayRepository> local;
};

TEST_P(KeyStateFreshness, AnotherServersChangesComeWithThePeriodicRead) {
    local = std::make_shared<ai::OrmGatewayRepository>(ai::globalDatabase, vault, &here);
    std::shared_ptr<db::Database> otherDb = openAnother();
    ai::AccessTokenIndex there;
    ai::AccessTokenService remote(vault, [otherDb] { return otherDb.get(); }, &there);
    const std::string one = "sk-one", two = "sk-two", three = "sk-three";
    const int64_t id1 = addKey(one), id2 = addKey(two), id3 = addKey(three);
    ASSERT_EQ(found(one), id1);
    const auto opened = here.opens();

    remote.ChangeStatus({id1, 2});
    const std::string rotated = remote.ResetToken({id2}).token;
    remote.Delete({id3});
    ai::AccessToken fresh;
    fresh.Name = "made elsewhere";
    fresh.Token = vault->Encrypt("sk-four");
    fresh.Status = 1;
    otherDb->create(fresh);

    // A look-up never reads for them, however old the last read: it answers
    // from the held state until the periodic read; then every change shows.
    clockMs += 10 * ai::AccessTokenIndex::kRefreshMs;
    EXPECT_EQ(found(one), id1);
    here.poll(db(), *vault);
    EXPECT_EQ(found(one), 0);
    EXPECT_EQ(found(two), 0);
    EXPECT_EQ(found(rotated), id2);
    EXPECT_EQ(found(three), 0);
    EXPECT_EQ(found("sk-four"), fresh.ID);
    // Only the rotated and the new key were opened again.
    EXPECT_EQ(here.opens(), opened + 2);

    // The server's own thread reads every second.
    auto polling = here.pollInBackground(ai::globalDatabase, vault);
    remote.ChangeStatus({id1, 1});
    EXPECT_TRUE(eventually([&] { return found(one) == id1; }));
}

TEST_P(KeyStateFreshness, UnknownTextsOpenNoKey) {
    local = std::make_shared<ai::OrmGatewayRepository>(ai::globalDatabase, vault, &here);
    for (int i = 0; i < 300; ++i) addKey(ai::generateSecureGatewayToken());
    const std::string known = ai::generateSecureGatewayToken();
    const int64_t id = addKey(known);
    ASSERT_EQ(found(known), id);
    const auto opened = here.opens();
    EXPECT_EQ(opened, 301u);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(found(ai::generateSecureGatewayToken()), 0);
        if (i % 50 == 0) here.poll(db(), *vault);  // periodic reads too
    }
    EXPECT_EQ(here.opens(), opened);
    // A key made through this server is found at once, opening just that one.
    const std::string made = ai::generateSecureGatewayToken();
    const int64_t madeId = addKey(made);
    here.clear();
    EXPECT_EQ(found(made), madeId);
    EXPECT_EQ(here.opens(), opened + 1);
}

DV_ALL_DATABASES(KeyStateFreshness);

// The writer across a PostgreSQL restart: what it held is written once the
// server answers again. DORVEX_TEST_PG_CTL (scripts/testdb.sh) stops and
// starts the test server.
class CallLogOutage : public KeysDbTest {};

TEST_P(CallLogOutage, BatchesSurviveARestartAndAreWrittenOnce) {
    const char* ctl = std::getenv("DORVEX_TEST_PG_CTL");
    if (!ctl || !*ctl) GTEST_SKIP() << "DORVEX_TEST_PG_CTL is not set";
    const int64_t id = addKey("sk-outage");
    std::vector<std::string> failures;
    std::mutex mu;
    ai::AsyncCallLogSink sink(
        repo, [] { return ai::AsyncLogOptions{4096, 10, std::chrono::milliseconds(50)}; },
        [&](const std::string& err, const ai::CallLog&) {
            std::lock_guard lock(mu);
            failures.push_back(err);
        },
        ai::AsyncCallLogSink::Retry{50ms, 200ms, 0});
    auto handOver = [&](int n) {
        for (int i = 0; i < n; ++i) {
            ai::AccessTokenUsageRecord u;
            u.TokenID = id;
            u.Success = true;
            u.InputTokens = 7;
            u.EffectiveCostMicroUSD = 3;
            u.OccurredAt = toolkit::getNowUnixMilli();
            sink.EnqueueCall(log(id, 0, 1, 3), u);
        }
    };
    auto waitUntil = [](const std::function<bool()>& ok) { return dv::test::eventually(ok, 20s); };
    handOver(20);
    ASSERT_TRUE(waitUntil([&] { return sink.held() == 0 && db().query<ai::CallLog>().count() == 20; }));

    ASSERT_EQ(std::system((std::string(ctl) + " stop >/dev/null 2>&1").c_str()), 0);
    handOver(30);
    // The writer tried, found the database away and keeps the records.
    bool kept = waitUntil([&] { return sink.held() == 30; });
    ASSERT_EQ(std::system((std::string(ctl) + " start >/dev/null 2>&1").c_str()), 0);
    ASSERT_TRUE(kept);
    handOver(5);
    sink.Close(std::chrono::steady_clock::now() + 30s);

    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_EQ(db().query<ai::CallLog>().count(), 55);
    auto row = db().getById<ai::AccessToken>(id);
    EXPECT_EQ(row.SuccessCount, 55);
    EXPECT_EQ(row.PromptTokensTotal, 7 * 55);
    EXPECT_EQ(row.UsedMicroUsd, 3 * 55);
}

INSTANTIATE_TEST_SUITE_P(Db, CallLogOutage, ::testing::Values(DbKind::Postgres), DbKindName());

}  // namespace
