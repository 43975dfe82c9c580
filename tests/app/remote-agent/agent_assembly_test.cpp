// The remote agent inside the assembled application: the administration
// behind the token check with a real sign-in, the agent protocol without
// one, and no token or query string in any output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "app/apps/remote-agent/service/remote_agent_service_group.h"
#include "app/sys/service/login_crypto.h"
#include "app/sys/service/web_service.h"
#include "config/config.h"
#include "core/db/db.h"
#include "core/http/shutdown.h"
#include "initialize/modules.h"
#include "initialize/routes.h"
#include "support/db_fixture.h"
#include "support/http_client.h"

namespace dv::remoteagent {
namespace {

using json = nlohmann::json;

class RemoteAgentAssembly : public ::testing::Test {
protected:
    void SetUp() override {
        dv::shutdown::resetForTests();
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
        c->jwt.signingKey = "remote-agent-assembly-key";
        c->jwt.expiresTime = 30;
        c->system.printRoute = true;  // the request log is part of what is checked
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
        remoteAgentServiceGroup().agentService->StopLivenessTracking();
        app_.reset();
        db::setDB(nullptr);
        handle_.reset();
        fresh_.reset();
        config::publish(saved_);
        ::unsetenv(sys::kTestCaptchaAnswerEnv);
        ::unsetenv("DORVEX_ADMIN_PASSWORD");
        dv::shutdown::resetForTests();
    }

    json call(const std::string& method, const std::string& path, const std::string& body, test::Headers h) {
        h.push_back({"Content-Type", "application/json"});
        auto r = test::request(port_, method, "/v1/" + path, body, h);
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body, nullptr, false);
    }
    json admin(const std::string& path, const json& body, const std::string& token) {
        test::Headers h;
        if (!token.empty()) h.push_back({"accessToken", token});
        return call("POST", "ai-applications/remote-agent/" + path, body.dump(), h);
    }
    std::string signIn() {
        auto captcha = call("GET", "captcha", "", {});
        auto key = call("POST", "public-key", "", {});
        std::string pub = key["data"]["publicKey"];
        auto a = call("POST", "login",
                      json{{"uuid", key["data"]["uuid"]},
                           {"username", sys::encryptLoginValue(pub, "admin")},
                           {"password", sys::encryptLoginValue(pub, "Admin-Pw1")},
                           {"captchaToken", captcha["data"]["token"]},
                           {"captchaCode", "ab3d"}}
                          .dump(),
                      {});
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

TEST_F(RemoteAgentAssembly, AdministrationAndProtocolWithNoSecretInAnyOutput) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::string registration, agentToken;
    // In a lambda, so that a failed assertion still releases the capture.
    [&] {
    EXPECT_EQ(admin("agent/page", json::object(), "")["code"], "2");
    auto created = admin("agent/create", {{"agentKey", "assembled"}, {"name", "Assembled"}}, token_);
    ASSERT_EQ(created["code"], "1") << created.dump();
    YAML::Node file = YAML::Load(created["data"]["configYaml"].get<std::string>());
    registration = file["registration-token"].as<std::string>();
    EXPECT_TRUE(file["controller-url"].as<std::string>().starts_with("http://127.0.0.1"));

    // A stream opened with the token in its query, as an EventSource would.
    test::Connection stream(port_);
    stream.send(test::formatRequest("GET", "/v1/ai-applications/remote-agent/agent/events?accessToken=" + token_, "", {}));
    auto head = stream.readHead();
    ASSERT_EQ(head.status, 200);
    auto ready = stream.readChunk();
    ASSERT_TRUE(ready && ready->starts_with("event: ready\n")) << (ready ? *ready : "");

    auto reg = call("POST", "remote-agent/register",
                    json{{"agentKey", "assembled"}, {"hostname", "h1"}}.dump(),
                    {{"X-Agent-Registration-Token", registration}});
    ASSERT_EQ(reg["code"], "1") << reg.dump();
    agentToken = reg["data"]["agentToken"];
    auto beat = call("POST", "remote-agent/heartbeat", json{{"cpuUsage", 3}}.dump(),
                     {{"Authorization", "Bearer " + agentToken}});
    EXPECT_EQ(beat["code"], "1") << beat.dump();
    std::string events;
    while (events.find("\"status\":\"ONLINE\"") == std::string::npos) {
        auto chunk = stream.readChunk();
        ASSERT_TRUE(chunk) << events;
        events += *chunk;
    }
    EXPECT_EQ(events.find("sha256:"), std::string::npos);
    stream.close();
    app_->shutdown();
    if (thread_.joinable()) thread_.join();
    }();

    std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    if (HasFailure()) std::cerr << out;
    EXPECT_NE(out.find("/ai-applications/remote-agent/agent/events"), std::string::npos) << out;
    ASSERT_FALSE(registration.empty() || agentToken.empty());
    for (const std::string& secret : {token_, registration, agentToken, std::string("accessToken=")})
        EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in:\n" << out;
}

}  // namespace
}  // namespace dv::remoteagent
