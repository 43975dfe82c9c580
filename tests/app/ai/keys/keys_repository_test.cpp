/*
 * Runs key look-ups, key changes, usage totals and spend windows against database tables. The
 * fixture's `addKey` puts keys in; the repository then finds them through the index, and a full
 * scan gives the answer the index must agree with. Changes go through the key service, and the
 * tests look keys up straight afterwards without clearing the index themselves, so a change has to
 * take effect by itself. Usage is added to running totals on the key's row, whereas the spend
 * windows are summed from call log rows.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/ai/service/keys/access_token_key.h"
#include "app/ai/service/pricing.h"
#include "app/ai/service/keys/spend_rule.h"
#include "keys_support.h"

namespace ai = dv::ai;
namespace db = dv::db;
using dv::test::errorOf;

namespace {

// The text with its last letter in the other case.
std::string flipCase(std::string s) {
    // Walks back from the end and stops at index 3, so the "sk-" prefix stays as it is. In
    // "sk-aB9" the 9 is skipped and B becomes b, giving "sk-ab9". A text of three characters or
    // fewer never enters the loop.
    for (size_t i = s.size(); i-- > 3;) {
        if (std::islower(static_cast<unsigned char>(s[i]))) {
            s[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])));
            return s;
        }
        if (std::isupper(static_cast<unsigned char>(s[i]))) {
            s[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
            return s;
        }
    }
    // Without a letter to flip, a longer text is returned, so the result still differs from the
    // input.
    return s + "x";
}

// Gives the two ways of finding a key the same form, an ID or 0, so that one table of cases can
// check both.
class KeysRepository : public dv::test::KeysDbTest {
protected:
    // What the indexed lookup answers (key ID, or 0 for "not found").
    int64_t viaIndex(const std::string& text) {
        try {
            return repo->FindAccessToken({text}).ID;
        } catch (const dv::Error& e) {
            // The repository reports a missing key by throwing. Any other error message fails the
            // test here instead of passing as "not found".
            EXPECT_STREQ(e.what(), "not found");
            return 0;
        }
    }
    int64_t viaScan(const std::string& text) {
        auto found = repo->scanAccessTokens(text);
        return found ? found->ID : 0;
    }
};

TEST_P(KeysRepository, IndexedLookupAgreesWithFullScan) {
    const int64_t now = dv::toolkit::getNowUnixMilli();
    for (int i = 0; i < 5; ++i) addKey(ai::generateSecureGatewayToken(), 1, 0, "filler");
    const std::string valid = ai::generateSecureGatewayToken(), disabled = ai::generateSecureGatewayToken(),
                      expired = ai::generateSecureGatewayToken(), deleted = ai::generateSecureGatewayToken(),
                      digestOnly = ai::generateSecureGatewayToken(), rotated = ai::generateSecureGatewayToken();
    const int64_t validId = addKey(valid);
    addKey(disabled, 2);
    // Expired one millisecond ago. The look-up still finds this row, because expiry is judged
    // later, in `Authenticate`, which can then answer "expired" instead of "invalid".
    const int64_t expiredId = addKey(expired, 1, now - 1);
    const int64_t deletedId = addKey(deleted);
    // Removed directly in the database, not through the service. That is enough here because no
    // look-up has been made yet.
    db().deleteByIds<ai::AccessToken>({deletedId});
    // A row stored without the sealed key text. Neither the index nor the scan may find it, even
    // though the key itself is well formed.
    addKey(digestOnly, 1, 0, "legacy", /*sealed*/ false);
    const int64_t rotatedId = addKey(rotated);
    const std::string rotatedNew = service->ResetToken({rotatedId}).token;

    struct Case {
        std::string name, text;
        int64_t id;
        std::string authenticate;
    } cases[] = {
        {"valid", valid, validId, ""},
        {"valid with blanks", "  " + valid + "\n", validId, ""},
        {"other letter case", flipCase(valid), 0, ai::kTokenInvalid},
        {"disabled", disabled, 0, ai::kTokenInvalid},
        {"expired", expired, expiredId, ai::kTokenExpired},
        {"deleted", deleted, 0, ai::kTokenInvalid},
        {"digest-only row", digestOnly, 0, ai::kTokenInvalid},
        {"unknown", ai::generateSecureGatewayToken(), 0, ai::kTokenInvalid},
        {"rotated, old text", rotated, 0, ai::kTokenInvalid},
        {"rotated, new text", rotatedNew, rotatedId, ""},
    };
    // The second round repeats the same look-ups, so a refusal must not turn into a hit, or a hit
    // into a miss, once the index is filled.
    for (int round = 0; round < 2; ++round) {  // cold index, then warm
        for (const auto& c : cases) {
            EXPECT_EQ(viaScan(c.text), c.id) << c.name;
            EXPECT_EQ(viaIndex(c.text), c.id) << c.name << " round " << round;
            EXPECT_EQ(errorOf([&] { service->Authenticate(c.text, "10.0.0.1"); }), c.authenticate) << c.name;
        }
    }
    // Five fillers, the valid key and the rotated key make 7. It is a lower bound because the
    // expired key can be found as well.
    EXPECT_GE(index->knownCount(), 7u);
    EXPECT_EQ(errorOf([&] { repo->FindAccessToken({}); }), "not found");
    // Blank text is told apart from a wrong key: it answers that a key is required.
    EXPECT_EQ(errorOf([&] { service->Authenticate(" \t", "10.0.0.1"); }), ai::kTokenRequired);
}

TEST_P(KeysRepository, ChangedKeysStopWorkingAtOnce) {
    const std::string text = ai::generateSecureGatewayToken();
    const int64_t id = addKey(text);
    // This look-up comes before the changes, so the checks below show that a key already found
    // once is dropped.
    ASSERT_EQ(viaIndex(text), id);
    ASSERT_EQ(service->Authenticate(text, "1.2.3.4").ID, id);

    service->ChangeStatus({id, 2});
    EXPECT_EQ(viaIndex(text), 0);
    EXPECT_EQ(errorOf([&] { service->Authenticate(text, "1.2.3.4"); }), ai::kTokenInvalid);
    service->ChangeStatus({id, 1});
    EXPECT_EQ(viaIndex(text), id);

    auto fresh = service->ResetToken({id}).token;
    EXPECT_EQ(viaIndex(text), 0);
    EXPECT_EQ(viaIndex(fresh), id);

    service->Delete({id});
    EXPECT_EQ(viaIndex(fresh), 0);
    // A session is checked by key ID, without the key text, so deletion has to be noticed on this
    // path too.
    EXPECT_EQ(errorOf([&] { service->ValidateSession(id, "1.2.3.4"); }), ai::kTokenInvalid);
}

// Six threads add 20 records each to one row. If an addition read the row and wrote it back
// without protection, some would be lost and the totals would fall short.
TEST_P(KeysRepository, ConcurrentUsageAddsUpExactly) {
    const int64_t id = addKey(ai::generateSecureGatewayToken());
    constexpr int kThreads = 6, kEach = 20;
    std::vector<std::thread> threads;
    std::atomic<int> errors{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                ai::AccessTokenUsageRecord u;
                u.TokenID = id;
                // Fails for i = 3, 7, 11, 15 and 19, which is 5 of each thread's 20 calls. Failed
                // records carry the same tokens and cost, so counting them would show in the
                // totals.
                u.Success = (i % 4) != 3;
                u.InputTokens = 10;
                u.OutputTokens = 3;
                u.ReasoningTokens = 1;
                u.CacheReadTokens = 2;
                u.CacheWriteTokens = 5;
                u.EffectiveCostMicroUSD = 1500;
                u.OccurredAt = 1000 + t;
                // An exception that leaves a thread's function ends the whole process, so it is
                // caught and reported here.
                try {
                    repo->RecordAccessTokenUsage(u);
                } catch (const std::exception& e) {
                    ++errors;
                    ADD_FAILURE() << e.what();
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(errors.load(), 0);
    auto k = db().getById<ai::AccessToken>(id);
    // Of 120 calls 90 succeed and 30 fail. That makes 900 prompt tokens and 135000 micro-USD, or
    // 0.135 as an amount. The divisions are exact because `kEach` is a multiple of 4.
    const int64_t ok = kThreads * kEach * 3 / 4, failed = kThreads * kEach / 4;
    EXPECT_EQ(k.SuccessCount, ok);
    EXPECT_EQ(k.FailureCount, failed);
    EXPECT_EQ(k.PromptTokensTotal, ok * 10);
    EXPECT_EQ(k.CompletionTokensTotal, ok * 3);
    EXPECT_EQ(k.ReasoningTokensTotal, ok * 1);
    EXPECT_EQ(k.CacheReadTokensTotal, ok * 2);
    EXPECT_EQ(k.CacheWriteTokensTotal, ok * 5);
    EXPECT_EQ(k.UsedMicroUsd, ok * 1500);
    EXPECT_NEAR(k.UsedAmount, static_cast<double>(ok) * 0.0015, 1e-9);
}

TEST_P(KeysRepository, UsageBoundsAndCaps) {
    const int64_t id = addKey(ai::generateSecureGatewayToken());
    // A fixed old value makes any touch of the column visible.
    db().exec("UPDATE dv_ai_access_token SET updated_at = 77 WHERE id = ?", id);
    // Filled by position: key ID, success, input, output, three more token counts, cost in
    // micro-USD and time. A failed call moves only the failure count and the last use.
    ai::AccessTokenUsageRecord fail{id, false, 5, 5, 5, 5, 5, 999, 42};
    repo->RecordAccessTokenUsage(fail);
    auto k = db().getById<ai::AccessToken>(id);
    EXPECT_EQ(k.FailureCount, 1);
    EXPECT_EQ(k.LastUsedAt, 42);
    EXPECT_EQ(k.SuccessCount, 0);
    EXPECT_EQ(k.PromptTokensTotal, 0);
    EXPECT_EQ(k.UsedMicroUsd, 0);
    EXPECT_EQ(k.UpdatedAt, 77) << "usage is no edit of the key";

    // Negative tokens and cost count as 0, and 3000000000 tokens are cut to 2147483647, the
    // largest signed 32-bit value.
    repo->RecordAccessTokenUsage({id, true, -5, 3000000000LL, 0, 0, 0, -10, 43});
    k = db().getById<ai::AccessToken>(id);
    EXPECT_EQ(k.PromptTokensTotal, 0);
    EXPECT_EQ(k.CompletionTokensTotal, 2147483647);
    EXPECT_EQ(k.UsedMicroUsd, 0);
    EXPECT_EQ(k.UsedAmount, 0);

    // Starts 100 below the cap, so the next cost of 250 would pass it by 150. Both forms of the
    // total must stop at their cap, and a further charge must leave it there.
    db().exec("UPDATE dv_ai_access_token SET used_micro_usd = ?, used_amount = ? WHERE id = ?",
              ai::kMaxMicroUSD - 100, 999999999998.9999, id);
    repo->RecordAccessTokenUsage({id, true, 0, 0, 0, 0, 0, 250, 44});
    k = db().getById<ai::AccessToken>(id);
    EXPECT_EQ(k.UsedMicroUsd, ai::kMaxMicroUSD);
    EXPECT_DOUBLE_EQ(k.UsedAmount, 999999999999.0);
    repo->RecordAccessTokenUsage({id, true, 0, 0, 0, 0, 0, 250, 45});
    k = db().getById<ai::AccessToken>(id);
    EXPECT_EQ(k.UsedMicroUsd, ai::kMaxMicroUSD);

    db().deleteByIds<ai::AccessToken>({id});
    // Usage for a key that has been deleted is dropped without an error.
    EXPECT_NO_THROW(repo->RecordAccessTokenUsage({id, true, 1, 1, 1, 1, 1, 1, 46}));
}

// The costs are powers of ten, so each sum shows which rows went into it: 111 is the rows of 1, 10
// and 100. A row exactly as old as the window still counts; one millisecond older does not.
TEST_P(KeysRepository, SpendWindowsAtTheirBoundaries) {
    const int64_t id = addKey(ai::generateSecureGatewayToken()), other = addKey(ai::generateSecureGatewayToken());
    const int64_t now = 2'000'000'000'000;
    std::vector<ai::CallLog> logs = {
        log(id, now - ai::kFiveHourWindowMs, 1, 1),         // in every window
        log(id, now - ai::kFiveHourWindowMs - 1, 1, 10),    // day and week
        log(id, now - ai::kDayWindowMs, 1, 100),            // day and week
        log(id, now - ai::kDayWindowMs - 1, 1, 1000),       // week
        log(id, now - ai::kSevenDayWindowMs, 1, 10000),     // week
        log(id, now - ai::kSevenDayWindowMs - 1, 1, 100000),  // none
        log(id, now, 2, 1000000),                           // failed: never counts
        log(other, now, 1, 10000000),                       // another key
    };
    auto gone = log(id, now, 1, 5000000);
    logs.push_back(gone);
    repo->CreateCallLogs(logs);
    // Marks the row as deleted while leaving it in the table. Its cost of 5000000 would stand out
    // in every window.
    db().exec("UPDATE dv_ai_call_log SET deleted_at = 1 WHERE request_id = ?", logs.back().RequestId);

    auto w = repo->AccessTokenCostWindows(id, now);
    EXPECT_EQ(w.FiveHourMicroUSD, 1);
    EXPECT_EQ(w.DayMicroUSD, 111);
    EXPECT_EQ(w.SevenDayMicroUSD, 11111);
    // A key without calls gets zeros, not an error.
    auto none = repo->AccessTokenCostWindows(addKey(ai::generateSecureGatewayToken()), now);
    EXPECT_EQ(none.FiveHourMicroUSD + none.DayMicroUSD + none.SevenDayMicroUSD, 0);

    // The same sums decide the refusal.
    auto windows = [&] { return repo->AccessTokenCostWindows(id, now); };
    // Limits are in USD and sums in micro-USD, and a limit is reached when the sum equals it.
    // 0.000001 is 1, already spent; a day limit of 112 is still above 111; 0.011111 is exactly the
    // 11111 spent.
    EXPECT_EQ(ai::accessTokenRateLimitMessage("{\"enabled\":true,\"fiveHourAmount\":0.000001}", windows),
              "API 密钥已达到 5 小时消费限额");
    EXPECT_EQ(ai::accessTokenRateLimitMessage("{\"enabled\":true,\"dayAmount\":0.000112}", windows), "");
    EXPECT_EQ(ai::accessTokenRateLimitMessage("{\"enabled\":true,\"sevenDayAmount\":0.011111}", windows),
              "API 密钥已达到 7 天消费限额");
}

TEST_P(KeysRepository, RouteConfigPingAndUnopenedDatabase) {
    // All share one priority, so weight decides first: b with 9 leads. a and c tie at 5, and the
    // earlier creation time puts c before a, although c is inserted last.
    ai::Channel a, b, c;
    a.Name = "a", a.Priority = 1, a.Weight = 5, a.CreatedAt = 10;
    b.Name = "b", b.Priority = 1, b.Weight = 9, b.CreatedAt = 20;
    c.Name = "c", c.Priority = 1, c.Weight = 5, c.CreatedAt = 5;
    for (auto* ch : {&a, &b, &c}) db().create(*ch);
    ai::Channel off;
    // Status 2 keeps this channel out of the configuration, hence three channels and not four.
    off.Name = "off", off.Status = 2;
    db().create(off);
    auto cfg = repo->LoadRouteConfig();
    ASSERT_EQ(cfg.Channels.size(), 3u);
    EXPECT_EQ(cfg.Channels[0].Name, "b");
    EXPECT_EQ(cfg.Channels[1].Name, "c");
    EXPECT_EQ(cfg.Channels[2].Name, "a");
    EXPECT_NO_THROW(repo->Ping());

    // The provider returns null, as before the database is opened. An empty batch must return
    // before it asks for the database; the other calls report the missing database as an error.
    ai::OrmGatewayRepository unopened([]() -> db::Database* { return nullptr; }, vault, index.get());
    std::vector<ai::CallLog> empty;
    EXPECT_NO_THROW(unopened.CreateCallLogs(empty));
    EXPECT_EQ(errorOf([&] { unopened.Ping(); }), "数据库尚未初始化");
    EXPECT_EQ(errorOf([&] { unopened.FindAccessToken({"x"}); }), "数据库尚未初始化");
}

DV_ALL_DATABASES(KeysRepository);

}  // namespace
