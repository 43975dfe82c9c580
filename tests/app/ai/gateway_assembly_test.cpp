// The gateway administration inside the assembled application: behind the
// token check, signed in the way the browser does it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "app/ai/model/ai_models.h"
#include "app/ai/service/ai_service_group.h"
#include "app/sys/service/login_crypto.h"
#include "app/sys/service/web_service.h"
#include "config/config.h"
#include "core/db/db.h"
#include "initialize/modules.h"
#include "initialize/routes.h"
#include "support/db_fixture.h"
#include "support/http_client.h"

namespace dv::ai {
namespace {

using json = nlohmann::json;

class GatewayAssembly : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv(sys::kTestCaptchaAnswerEnv, "Ab3d", 1);
        ::setenv("DORVEX_ADMIN_PASSWORD", "Admin-Pw1", 1);
        std::string why;
        fresh_ = test::FreshDatabase::create(test::DbKind::SQLite, why);
        ASSERT_TRUE(fresh_) << why;
        handle_ = fresh_->open();
        initialize::registerSchemas();
        db::initData(*handle_);
        db::setDB(handle_);
        saved_ = config::get();
        auto c = std::make_shared<config::Server>(*saved_);
        c->jwt.signingKey = "gateway-assembly-key";
        c->jwt.expiresTime = 30;
        c->ai.encryptionKey = "gateway-assembly-master-key-0123456789";
        config::publish(c);
        app_ = initialize::buildApp(*config::get(), initialize::mounts());
        port_ = app_->bind(0);
        thread_ = std::thread([this] { app_->serve(); });
        token_ = signIn();
        ASSERT_FALSE(token_.empty());
    }
    void TearDown() override {
        if (app_) app_->shutdown();
        if (thread_.joinable()) thread_.join();
        app_.reset();
        db::setDB(nullptr);
        handle_.reset();
        fresh_.reset();
        config::publish(saved_);
        ::unsetenv(sys::kTestCaptchaAnswerEnv);
        ::unsetenv("DORVEX_ADMIN_PASSWORD");
    }

    json call(const std::string& method, const std::string& path, const std::string& body, const std::string& token) {
        test::Headers h{{"Content-Type", "application/json"}};
        if (!token.empty()) h.push_back({"accessToken", token});
        auto r = test::request(port_, method, "/v1/" + path, body, h);
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body, nullptr, false);
    }
    json post(const std::string& path, const json& body, const std::string& token) {
        return call("POST", path, body.dump(), token);
    }
    std::string signIn() {
        auto captcha = call("GET", "captcha", "", "");
        auto key = call("POST", "public-key", "", "");
        std::string pub = key["data"]["publicKey"];
        auto a = post("login",
                      {{"uuid", key["data"]["uuid"]},
                       {"username", sys::encryptLoginValue(pub, "admin")},
                       {"password", sys::encryptLoginValue(pub, "Admin-Pw1")},
                       {"captchaToken", captcha["data"]["token"]},
                       {"captchaCode", "ab3d"}},
                      "");
        EXPECT_EQ(a.value("code", ""), "1") << a.dump();
        return a["data"].value("token", "");
    }

    std::unique_ptr<test::FreshDatabase> fresh_;
    std::shared_ptr<db::Database> handle_;
    std::shared_ptr<const config::Server> saved_;
    std::unique_ptr<initialize::App> app_;
    std::thread thread_;
    int port_ = 0;
    std::string token_;
};

TEST_F(GatewayAssembly, AdministrationRoutesBehindTheTokenCheck) {
    EXPECT_EQ(post("ai/gateway/provider/page", json::object(), "")["code"], "2");
    EXPECT_EQ(post("ai/gateway/proxy/page", json::object(), "bogus")["code"], "2");

    uint64_t before = aiServiceGroup().gatewayService->routeTargetsGeneration();
    auto saved = post("ai/gateway/provider/save",
                      {{"name", "OpenAI"}, {"code", "openai"}, {"baseUrl", "https://api.example.com/v1"},
                       {"models", "gpt-4o"}},
                      token_);
    ASSERT_EQ(saved["code"], "1") << saved.dump();
    EXPECT_EQ(aiServiceGroup().gatewayService->routeTargetsGeneration(), before + 1);
    auto provider = db::GetDB().query<Provider>().first();
    EXPECT_EQ(provider.CreatedBy, "admin");
    EXPECT_NE(provider.CreatedId, 0);

    auto channel = post("ai/gateway/channel/save", {{"providerId", std::to_string(provider.ID)}, {"name", "main"}}, token_);
    ASSERT_EQ(channel["code"], "1") << channel.dump();
    auto channelId = db::GetDB().query<Channel>().first().ID;
    auto account = post("ai/gateway/channel-account/save",
                        {{"channelId", std::to_string(channelId)}, {"name", "k1"}, {"apiKey", "sk-assembly-secret"},
                         {"models", "gpt-4o"}},
                        token_);
    ASSERT_EQ(account["code"], "1") << account.dump();
    // Sealed under the configured master key, masked in every answer.
    auto stored = db::GetDB().query<ChannelAccount>().first();
    EXPECT_TRUE(stored.ApiKey.starts_with("enc:v1:"));
    EXPECT_EQ(aiServiceGroup().vault->Decrypt(stored.ApiKey), "sk-assembly-secret");
    auto page = post("ai/gateway/channel-account/page", json::object(), token_);
    EXPECT_EQ(page["data"]["records"][0]["apiKey"], "********");
    EXPECT_EQ(page.dump().find("sk-assembly"), std::string::npos);
    auto got = call("GET", "ai/gateway/channel-account/get?id=" + std::to_string(stored.ID), "", token_);
    EXPECT_EQ(got["data"]["apiKey"], "********");

    auto channels = post("ai/gateway/channel/page", json::object(), token_);
    EXPECT_EQ(channels["data"]["records"][0]["availableModels"], json({"gpt-4o"}));
    EXPECT_EQ(post("ai/gateway/provider/list", json::object(), token_)["data"].size(), 1u);
}

}  // namespace
}  // namespace dv::ai
