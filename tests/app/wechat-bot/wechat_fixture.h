/*
 * Builds a working bot service on a test database, a fake platform and a clock that stands still
 * until a test moves it, and in a second layer serves it over HTTP. The runtime and the service
 * share one vault, one clock and one repository, so a change a test makes to any of these reaches
 * both. Tests store bots and contacts directly as rows, then act through the service or through
 * signed requests. Setup goes from the database up to the server and teardown goes the other way,
 * so that nothing still running meets a part that is gone.
 */
#pragma once
// The WeChat bot over a fresh database of each kind, against the fake iLink
// platform on loopback, with a clock and timers the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "app/ai/service/vault.h"
#include "app/apps/wechat-bot/model/wechat_bot_models.h"
#include "app/apps/wechat-bot/service/bot_service.h"
#include "app/apps/wechat-bot/service/runtime.h"
#include "config/config.h"
#include "support/config_override.h"
#include "support/db_fixture.h"
#include "support/envelope.h"
#include "support/fake_ilink.h"
#include "support/http_client.h"
#include "support/manual_timers.h"
#include "support/test_server.h"
#include "app/apps/wechat-bot/api/bot_api.h"
#include "app/apps/wechat-bot/router/wechat_bot_router.h"
#include "middleware/auth.h"
#include "toolkit/base64.h"
#include "toolkit/crypto.h"

namespace dv::test {

// The AES vault, with a switch that makes opening fail (an unopenable token).
class SwitchableVault : public ai::CredentialVault {
public:
    // The master key comes from a fixed function, so whatever one part of a test encrypts another
    // can open.
    SwitchableVault()
        : inner_(std::make_shared<ai::AesCredentialVault>([] { return std::string("wechat-test-master-key-0123456789"); })) {}
    // With the switch on it throws before looking at the stored text, so even a sound value can't
    // be opened. Encrypting is not affected, which lets a test store a token first and make it
    // unreadable later.
    std::string Decrypt(const std::string& stored) override {
        if (failDecrypt) throw Error("cipher: message authentication failed");
        return inner_->Decrypt(stored);
    }
    bool Enabled() override { return true; }
    std::string Encrypt(const std::string& plain) override { return inner_->Encrypt(plain); }
    // Atomic because a test can flip it while bots are running on other threads.
    std::atomic<bool> failDecrypt{false};

private:
    std::shared_ptr<ai::CredentialVault> inner_;
};

// A contact of the bot record `botId` whose last message was at `lastActiveAt`.
inline wechat::Contact storeContact(db::Database& db, ai::CredentialVault& vault, int64_t botId,
                                    const std::string& user, int64_t lastActiveAt, const std::string& token) {
    wechat::Contact c;
    // This is the ID of the bot's row, not the platform's identifier for the bot, which is kept in
    // BotID.
    c.BotRecordID = botId;
    c.UserID = user;
    // Stored encrypted, so the vault passed in must be the one the service reads with.
    c.ContextToken = vault.Encrypt(token);
    c.LastActiveAt = lastActiveAt;
    c.MessageCount = 1;
    // Fills in the new row's ID in c, which callers rely on, for example to compare two contacts.
    db.create(c);
    return c;
}

// The signed webhook's signature header for the timestamp.
inline std::string signature(const std::string& secret, const std::string& ts) {
    // The secret is both the HMAC key and the second line of the signed text. For the timestamp
    // "5" and the secret "s" the text is "5", a line feed and "s". The request body is no part of
    // it.
    return toolkit::base64StdEncode(toolkit::hmacSha256(secret, ts + "\n" + secret));
}

class WechatTest : public DbTest {
protected:
    // In milliseconds, like the other times here.
    static constexpr int64_t kStart = 1800000000000;  // the injected clock's start
    static constexpr int64_t kHour = 3600 * 1000;

    void SetUp() override {
        DbTest::SetUp();
        // The base setup may have skipped or failed. Going on would use a database that isn't
        // there, and the pointers below then stay null.
        if (IsSkipped() || HasFatalFailure()) return;
        migrate<wechat::Bot, wechat::Contact, wechat::Message>();
        // Set before the runtime and the service are made, so that they don't start out with
        // another platform address.
        config_.set([&](config::Server& c) { c.wechatBot.ilinkBaseUrl = fake.url(); });
        vault = std::make_shared<SwitchableVault>();
        clock = std::make_shared<std::atomic<int64_t>>(kStart);
        // The closure holds its own share of the clock, so copies kept by the runtime and the
        // service stay valid whatever happens to the fixture's pointer.
        auto now = [c = clock] { return c->load(); };
        timers = std::make_shared<ManualTimers>();
        repository = std::make_shared<wechat::BotRepository>();
        runtime = std::make_shared<wechat::Runtime>(vault, now, repository, timers);
        service = std::make_shared<wechat::BotService>(vault, runtime, now, repository);
    }
    void TearDown() override {
        // The service goes first because it holds the runtime. The runtime is then shut down while
        // the database is still open, as its bots may be writing. It is null when SetUp returned
        // early.
        service.reset();
        // The five seconds are real time, since the test's clock would not advance by itself.
        if (runtime) runtime->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
        runtime.reset();
        DbTest::TearDown();
    }

    // A stored, enabled bot polling the fake with `token`.
    wechat::Bot addBot(const std::string& botId, const std::string& token, bool enabled = true) {
        wechat::Bot b;
        b.Name = "bot " + botId;
        b.BotID = botId;
        // The token is encrypted like a real one, so the runtime has to open it before it can
        // poll.
        b.BotToken = vault->Encrypt(token);
        b.BaseURL = fake.url();
        b.ILinkUserID = "owner@" + botId;
        b.Status = wechat::kStatusConnecting;
        b.Enabled = enabled;
        // Gives b its ID. Nothing runs yet: the bot starts polling when a test calls StartBot with
        // that ID.
        db().create(b);
        return b;
    }
    // Reads the row anew on each call. A copy from addBot keeps the old status, so tests that wait
    // for a change must call this again.
    wechat::Bot bot(int64_t id) { return db().getById<wechat::Bot>(id); }
    std::vector<wechat::Message> messages(int64_t botId) {
        // The clock often stands still through a test, so messages can share a time; the ID then
        // keeps the order stable.
        return db().query<wechat::Message>().whereEq("bot_record_id", botId).orderBy("occurred_at, id").all();
    }
    std::vector<wechat::Contact> contacts(int64_t botId) {
        return db().query<wechat::Contact>().whereEq("bot_record_id", botId).orderBy("id").all();
    }
    // A contact who wrote `ageMs` before the clock's now.
    wechat::Contact addContact(int64_t botId, const std::string& user, int64_t ageMs,
                               const std::string& token = "ctx-token") {
        // With the clock at its start, an age of kHour gives 1800000000000 - 3600000 =
        // 1799996400000. Moving the clock later makes stored contacts older.
        return storeContact(db(), *vault, botId, user, clock->load() - ageMs, token);
    }
    bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds within = std::chrono::seconds(10)) {
        // The limit is counted in real time and is meant as a ceiling.
        return fake.waitFor(pred, within);
    }

    // Declared first and so destroyed last: the platform outlives everything that might still talk
    // to it.
    FakeILink fake;
    ConfigOverride config_;
    std::shared_ptr<SwitchableVault> vault;
    std::shared_ptr<std::atomic<int64_t>> clock;
    std::shared_ptr<ManualTimers> timers;  // the bots' pauses
    std::shared_ptr<wechat::BotRepository> repository;  // the runtime's and the service's, with their seam
    std::shared_ptr<wechat::Runtime> runtime;
    std::shared_ptr<wechat::BotService> service;
};

// The same over real HTTP: the administration routes behind a stand-in
// for the token check, and the public webhook.
class WechatHttpTest : public WechatTest {
protected:
    static constexpr int64_t kCallerId = 7001;

    void SetUp() override {
        WechatTest::SetUp();
        // This check is repeated here because a return in the parent's SetUp doesn't stop this
        // one.
        if (IsSkipped() || HasFatalFailure()) return;
        handlers = std::make_unique<wechat::WechatBotApiGroup>(wechat::NewWechatBotApiGroup({service}));
        auto base = server.root().group("/v1");
        auto admin = base.group("ai-applications/wechat-bot/");
        signInAs(admin, kCallerId);
        wechat::wechatBotRouter().InitAdminRouter(admin, *handlers);
        // Registered on the base group, outside the signed-in one, so a webhook request has no
        // caller identity and must prove itself by its signature.
        wechat::wechatBotRouter().InitWebhookRouter(base, *handlers);
        port = server.start();
    }
    void TearDown() override {
        // Requests are ended first, since the handlers use the service that the parent's TearDown
        // releases.
        server.stop();
        WechatTest::TearDown();
    }

    Envelope post(const std::string& path, const nlohmann::json& body) { return postRaw(path, body.dump()); }
    // Takes the body as text so that a test can send something that isn't JSON.
    Envelope postRaw(const std::string& path, const std::string& body) {
        return readEnvelope(postJson(port, "/v1/ai-applications/wechat-bot/bot/" + path, body));
    }
    Envelope getPath(const std::string& pathAndQuery) {
        return readEnvelope(get(port, "/v1/ai-applications/wechat-bot/bot/" + pathAndQuery));
    }
    static std::string idText(int64_t id) { return std::to_string(id); }

    std::string startBind(const nlohmann::json& body = nlohmann::json::object()) {
        auto e = post("bind/start", body);
        // An EXPECT because ASSERT can't be used in a function that returns a value. On failure
        // the session ID is an empty string.
        EXPECT_EQ(e.code, "1") << e.raw;
        return e.data.value("sessionId", "");
    }
    Envelope poll(const std::string& id) { return getPath("bind/status/" + id); }
    static nlohmann::json confirmed(const std::string& botId, const std::string& token, const std::string& base = "") {
        return {{"status", "confirmed"}, {"bot_token", token}, {"ilink_bot_id", botId},
                {"baseurl", base},       {"ilink_user_id", "owner-1"}};
    }

    // An online bot with webhook credentials.
    struct Online {
        wechat::Bot bot;
        std::string key;
        std::string secret;
    };
    // Returns only after the bot has come online, or the wait has failed. The plain secret must be
    // taken from this first credentials answer, as the row holds it encrypted and later answers
    // leave it out.
    Online onlineBot(const std::string& botId, const std::string& token) {
        auto b = addBot(botId, token);
        runtime->StartBot(b.ID);
        EXPECT_TRUE(eventually([&] { return bot(b.ID).Status == wechat::kStatusOnline; }));
        auto cred = service->WebhookCredentials({"http://h", true, {b.ID, false}});
        return {bot(b.ID), bot(b.ID).WebhookKey, cred.WebhookSecret};
    }
    HttpResponse push(const std::string& key, const std::string& body, const std::string& secret,
                      int64_t tsOffset = 0, Headers extra = {}) {
        // The offset is applied before signing, so a shifted timestamp still has a matching
        // signature. An offset of -300001 therefore tests age and nothing else.
        std::string ts = std::to_string(clock->load() + tsOffset);
        Headers h = {{"Content-Type", "application/json"},
                     {"X-Webhook-Timestamp", ts},
                     {"X-Webhook-Signature", signature(secret, ts)}};
        // An extra header replaces the one with exactly the same name, and an empty value removes
        // it. Passing X-Webhook-Signature with "" sends a request without any signature header.
        for (auto& e : extra) {
            std::erase_if(h, [&](const auto& kv) { return kv.first == e.first; });
            if (!e.second.empty()) h.push_back(e);
        }
        return request(port, "POST", "/v1/apps/wechat-bot/webhook/" + key, body, h);
    }

    std::unique_ptr<wechat::WechatBotApiGroup> handlers;
    TestServer server;
    int port = 0;
};

}  // namespace dv::test
