/*
 * Builds the application on a fresh database, serves it from a background thread and signs in over
 * HTTP, then takes it all down again. The environment variables, database handle, configuration
 * and shutdown state are process-wide, so SetUp puts them in place before buildApp. TearDown
 * undoes them, except the configuration, which returns when config_ is destroyed. The sign-in uses
 * the same request() as the tests.
 */
#include "support/assembled_app.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "app/apps/remote-agent/service/remote_agent_service_group.h"
#include "app/sys/service/login_crypto.h"
#include "app/sys/service/web_service.h"
#include "core/http/shutdown.h"
#include "initialize/modules.h"
#include "initialize/routes.h"

namespace dv::test {

using json = nlohmann::json;

void AssembledAppTest::SetUp() {
    shutdown::resetForTests();
    ::setenv(sys::kTestCaptchaAnswerEnv, "Ab3d", 1);
    ::setenv("DORVEX_ADMIN_PASSWORD", kAdminPassword, 1);
    std::string why;
    fresh_ = FreshDatabase::create(databaseKind(), why);
    if (!fresh_) {
        // Both macros return from SetUp, yet TearDown still runs, so it has to cope with a null
        // app_ and a thread never started.
        if (ciRequiresEveryDatabase()) FAIL() << why << "; CI=true requires every database";
        GTEST_SKIP() << "!!! " << why << " - SKIPPED !!!";
    }
    handle_ = fresh_->open(sqliteOptions());
    initialize::registerSchemas();
    db::initData(*handle_);
    db::setDB(handle_);
    config_.set([&](config::Server& c) {
        c.jwt.signingKey = "assembled-app-test-key";
        c.jwt.expiresTime = 30;  // minutes
        configureApp(c);
    });
    app_ = initialize::buildApp(*config::get(), initialize::mounts());
    // Port 0 lets the system pick a free port; binding before the thread starts means port_ is
    // known before any request needs it.
    port_ = app_->bind(0);
    thread_ = std::thread([this] { app_->serve(); });
    auto r = login("admin", kAdminPassword);
    // With exceptions off, a body that is not JSON becomes a discarded value; is_object() then
    // fails and the assertion prints the answer.
    auto a = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(a.is_object() && a.value("code", "") == "1") << r.status << " " << r.body;
    admin_ = a["data"].value("token", "");
    ASSERT_FALSE(admin_.empty());
}

void AssembledAppTest::TearDown() {
    // Users go before what they use: the serving thread, then app_, then the handle, and last
    // fresh_, which removes the database.
    stopApp();
    // The remote agent's services outlive the application: an agent that
    // registered left a liveness timer on this database.
    remoteagent::remoteAgentServiceGroup().agentService->StopLivenessTracking();
    app_.reset();
    db::setDB(nullptr);
    handle_.reset();
    fresh_.reset();
    ::unsetenv(sys::kTestCaptchaAnswerEnv);
    ::unsetenv("DORVEX_ADMIN_PASSWORD");
    shutdown::resetForTests();
}

void AssembledAppTest::stopApp() {
    // A joined thread is no longer joinable, so TearDown may call this after a test already has.
    if (!thread_.joinable()) return;
    app_->shutdown();
    thread_.join();
}

HttpResponse AssembledAppTest::request(std::string_view method, const std::string& path, std::string_view body,
                                       const std::string& token, const Headers& more) {
    Headers h = headers_;
    if (!token.empty()) h.push_back({"accessToken", token});
    h.insert(h.end(), more.begin(), more.end());
    return test::request(port_, method, "/v1/" + path, body, h);
}

HttpResponse AssembledAppTest::login(const std::string& user, const std::string& password) {
    auto captcha = json::parse(request("GET", "captcha").body, nullptr, false);
    EXPECT_EQ(captcha.value("code", ""), "1") << captcha.dump();
    EXPECT_TRUE(captcha["data"].value("base64Image", "").starts_with("data:image/png;base64,"));
    auto key = json::parse(request("POST", "public-key").body, nullptr, false);
    // The uuid goes back with the values encrypted under this key, so both must come from the same
    // answer.
    std::string pub = key["data"].value("publicKey", "");
    json body = {{"uuid", key["data"]["uuid"]},
                 {"username", sys::encryptLoginValue(pub, user)},
                 {"password", sys::encryptLoginValue(pub, password)},
                 {"captchaToken", captcha["data"]["token"]},
                 {"captchaCode", kCaptchaTyped}};
    return request("POST", "login", body.dump());
}

}  // namespace dv::test
