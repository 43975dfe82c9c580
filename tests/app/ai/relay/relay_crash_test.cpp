// What a crash of the real server costs: calls answered more than one flush
// interval before a kill -9 are all in the call logs and in the key's usage,
// the two are lost or kept together, and the server comes back on the same
// database and counts on.
#include <gtest/gtest.h>

#include <csignal>

#include "gateway_fixture.h"
#include "support/eventually.h"
#include "support/server_process.h"
#include "test_util.h"
#include "toolkit/yaml_writer.h"

using namespace dv;
using namespace dv::test;
using nlohmann::json;

namespace {

json answer() {
    return {{"id", "chatcmpl-up"},
            {"object", "chat.completion"},
            {"model", "up"},
            {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "ok"}}}, {"finish_reason", "stop"}}}},
            {"usage", {{"prompt_tokens", 100}, {"completion_tokens", 20}}}};
}

class RelayCrash : public GatewayFixture {
protected:
    // The server's configuration: this test's database, the fixture's
    // vault key, and a short flush interval.
    std::string configYaml() const {
        const auto& d = fresh().section();
        toolkit::YamlWriter w;
        w.begin("system").integer("port", 0).integer("node", 1).text("session-cron", "@every 1h").end();
        w.begin("ai")
            .text("encryption-key", "stream-test-master-key-0123456789abcdef")
            .integer("log-flush-interval-ms", kIntervalMs)
            .end();
        w.begin("database")
            .text("db-type", d.dbType)
            .text("sqlite-path", d.sqlitePath)
            .text("host", d.host)
            .text("port", d.port)
            .text("db-name", d.dbName)
            .text("username", d.username)
            .text("password", d.password)
            .text("config", d.config)
            .text("log-mode", "silent")
            .end();
        return w.str();
    }
    std::unique_ptr<Process> startServer(int& port) {
        auto p = std::make_unique<Process>(dir.path().string(), std::vector<std::string>{"-c", "config.yaml"});
        EXPECT_TRUE(p->waitForOutput("/swagger/index.html\n", std::chrono::seconds(30))) << p->out() << p->err();
        const std::string& out = p->out();
        size_t at = out.find("http://localhost:");
        port = at == std::string::npos ? 0 : std::stoi(out.substr(at + 17));
        return p;
    }
    int callServer(int port) {
        return request(port, "POST", "/v1/chat/completions", R"({"model":"gpt","messages":[{"role":"user","content":"hi"}]})",
                       {{"Authorization", "Bearer sk-crash"}, {"Content-Type", "application/json"}})
            .status;
    }
    int64_t logCount() { return std::get<0>(db().raw<int64_t>("SELECT COUNT(*) FROM dv_ai_call_log").at(0)); }

    static constexpr int64_t kIntervalMs = 200;
    TempDir dir;
};

TEST_P(RelayCrash, CallsAnsweredAnIntervalBeforeAKillAreCounted) {
    REQUIRE_SERVER_BINARY();
    FakeUpstream up([](const RecordedRequest&) { return Reply::json(200, answer()); });
    addRoute("compat", up.url());
    auto k = addKey("sk-crash");
    db().query<ai::AccessToken>().where("id = ?", k.ID).update({{"rpm", 0}});
    writeFile(dir.file("logger.json"),
              R"({"level":"error","encoding":"json","outputPaths":["./logs/dorvex.log","./logs/error.log"],)"
              R"("encoderConfig":{"messageKey":"message","levelKey":"level","timeKey":"time"}})");
    writeFile(dir.file("config.yaml"), configYaml());

    int port = 0;
    auto server = startServer(port);
    ASSERT_GT(port, 0);
    // Answered, then a flush interval goes by: these are written.
    constexpr int kEarly = 20, kLate = 10;
    for (int i = 0; i < kEarly; ++i) ASSERT_EQ(callServer(port), 200) << i;
    EXPECT_TRUE(eventually([&] { return logCount() == kEarly && key(k.ID).SuccessCount == kEarly; }))
        << logCount() << " logs, " << key(k.ID).SuccessCount << " counted";
    // Answered in the last moments: any of these may be lost.
    for (int i = 0; i < kLate; ++i) ASSERT_EQ(callServer(port), 200) << i;
    server->signal(SIGKILL);
    EXPECT_EQ(server->wait(), 128 + SIGKILL);

    const int64_t kept = logCount();
    EXPECT_GE(kept, kEarly);
    EXPECT_LE(kept, kEarly + kLate);
    // Usage and call logs travel in one batch: a lost call is lost from both.
    auto after = key(k.ID);
    EXPECT_EQ(after.SuccessCount, kept);
    EXPECT_EQ(after.PromptTokensTotal, 100 * kept);

    // The same database takes the server back, and it counts on.
    server = startServer(port);
    ASSERT_GT(port, 0);
    ASSERT_EQ(callServer(port), 200);
    EXPECT_TRUE(eventually([&] { return logCount() == kept + 1 && key(k.ID).SuccessCount == kept + 1; }))
        << logCount() << " logs, " << key(k.ID).SuccessCount << " counted";
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0) << server->err();
}

DV_ALL_DATABASES(RelayCrash);

}  // namespace
