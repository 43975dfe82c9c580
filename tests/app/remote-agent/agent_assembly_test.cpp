// The remote agent inside the assembled application: the administration
// behind the token check with a real sign-in, the agent protocol without
// one, and no token or query string in any output.
#include <gtest/gtest.h>

#include <iostream>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "support/assembled_app.h"

namespace dv::remoteagent {
namespace {

using json = nlohmann::json;

class RemoteAgentAssembly : public test::AssembledAppTest {
protected:
    void configureApp(config::Server& c) override {
        c.system.printRoute = true;  // the request log is part of what is checked
    }

    json call(const std::string& method, const std::string& path, const std::string& body, const test::Headers& h) {
        auto r = request(method, path, body, "", h);
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body, nullptr, false);
    }
    json admin(const std::string& path, const json& body, const std::string& token) {
        auto r = request("POST", "ai-applications/remote-agent/" + path, body.dump(), token);
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body, nullptr, false);
    }
};

TEST_F(RemoteAgentAssembly, AdministrationAndProtocolWithNoSecretInAnyOutput) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::string registration, agentToken;
    // In a lambda, so that a failed assertion still releases the capture.
    [&] {
    EXPECT_EQ(admin("agent/page", json::object(), "")["code"], "2");
    auto created = admin("agent/create", {{"agentKey", "assembled"}, {"name", "Assembled"}}, admin_);
    ASSERT_EQ(created["code"], "1") << created.dump();
    YAML::Node file = YAML::Load(created["data"]["configYaml"].get<std::string>());
    registration = file["registration-token"].as<std::string>();
    EXPECT_TRUE(file["controller-url"].as<std::string>().starts_with("http://127.0.0.1"));

    // A stream opened with the token in its query, as an EventSource would.
    test::Connection stream(port_);
    stream.send(test::formatRequest("GET", "/v1/ai-applications/remote-agent/agent/events?accessToken=" + admin_, "", {}));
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
    stopApp();
    }();

    std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    if (HasFailure()) std::cerr << out;
    EXPECT_NE(out.find("/ai-applications/remote-agent/agent/events"), std::string::npos) << out;
    ASSERT_FALSE(registration.empty() || agentToken.empty());
    for (const std::string& secret : {admin_, registration, agentToken, std::string("accessToken=")})
        EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in:\n" << out;
}

}  // namespace
}  // namespace dv::remoteagent
