// An identifier a body leaves out reads as 0, so a request without it meets
// the refusal of a 0 ID (the record's rule or the service's), never the body
// parser's failure.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "support/assembled_app.h"

namespace dv {
namespace {

using json = nlohmann::json;

// Each case posts two bodies to the same route, one without the identifier and one with it as "0",
// and requires the same status and body from both. The refusal text therefore need not be written
// down for every route.
class RequiredIdsHttp : public test::AssembledAppTest {
protected:
    // An agent registered through the protocol, for the routes that need its token.
    std::string agentToken() {
        // The admin's create call answers with a YAML config. The registration token inside it is
        // exchanged for the agent token by a second call.
        auto created = json::parse(
            request("POST", "ai-applications/remote-agent/agent/create",
                    json{{"agentKey", "ids"}, {"name", "Ids"}}.dump(), admin_)
                .body,
            nullptr, false);
        EXPECT_EQ(created["code"], "1") << created.dump();
        // EXPECT does not stop the function, and ASSERT cannot be used where a value is returned,
        // so this return keeps a failed create from reaching the config lookup below.
        if (created["code"] != "1") return {};
        auto file = YAML::Load(created["data"]["configYaml"].get<std::string>());
        // No login token is passed here; the registration token travels in its own header, and the
        // agentKey repeats the one created above.
        auto reg = json::parse(request("POST", "remote-agent/register", json{{"agentKey", "ids"}, {"hostname", "h1"}}.dump(), "",
                                       {{"X-Agent-Registration-Token", file["registration-token"].as<std::string>()}})
                                   .body,
                               nullptr, false);
        EXPECT_EQ(reg["code"], "1") << reg.dump();
        // An empty string signals failure to the caller, which asserts on it.
        return reg["code"] == "1" ? reg["data"]["agentToken"].get<std::string>() : std::string();
    }
};

TEST_F(RequiredIdsHttp, AnAbsentIdAnswersAsAZeroId) {
    enum Caller { Admin, Agent };
    struct Case {
        const char* path;
        const char* key;  // the body's identifier, sent as "0" to compare
        Caller caller;
        const char* msg;  // what both bodies answer; empty: whatever "0" answers
    };
    // The key must be the name the route reads its identifier from. With a wrong key both bodies
    // would lack the ID, and the comparison would pass without testing anything.
    const Case cases[] = {
        // The agent protocol.
        {"remote-agent/command/acknowledge", "commandId", Agent, "命令 ID 不能为空"},
        {"remote-agent/message/chunks", "messageId", Agent, "消息 ID 不能为空"},
        {"remote-agent/message/result", "messageId", Agent, "消息 ID 不能为空"},
        // The remote agent's administration.
        {"ai-applications/remote-agent/agent/update", "id", Admin, ""},
        {"ai-applications/remote-agent/agent/status", "id", Admin, ""},
        {"ai-applications/remote-agent/agent/delete", "id", Admin, ""},
        {"ai-applications/remote-agent/conversation/create", "agentId", Admin, ""},
        {"ai-applications/remote-agent/conversation/pin", "id", Admin, ""},
        {"ai-applications/remote-agent/conversation/rename", "id", Admin, ""},
        {"ai-applications/remote-agent/conversation/delete", "id", Admin, ""},
        {"ai-applications/remote-agent/conversation/message/send", "conversationId", Admin, ""},
        {"ai-applications/remote-agent/conversation/task/pause", "messageId", Admin, ""},
        {"ai-applications/remote-agent/conversation/task/resume", "messageId", Admin, ""},
        {"ai-applications/remote-agent/conversation/task/cancel", "messageId", Admin, ""},
        {"ai-applications/remote-agent/conversation/takeover/start", "id", Admin, ""},
        {"ai-applications/remote-agent/conversation/takeover/stop", "id", Admin, ""},
        // An event stream: the refusal is its one "error" event.
        {"ai-applications/remote-agent/conversation/message/stream", "messageId", Admin, ""},
        // The WeChat bot.
        {"ai-applications/wechat-bot/bot/rename", "id", Admin, ""},
        {"ai-applications/wechat-bot/bot/reconnect", "id", Admin, ""},
        {"ai-applications/wechat-bot/bot/enabled", "id", Admin, ""},
        {"ai-applications/wechat-bot/bot/delete", "id", Admin, ""},
        {"ai-applications/wechat-bot/bot/messages", "botId", Admin, ""},
        {"ai-applications/wechat-bot/bot/send", "botId", Admin, ""},
        {"ai-applications/wechat-bot/bot/webhook/credentials", "id", Admin, ""},
        // The code review.
        {"ai-applications/code-review/task/retry", "id", Admin, ""},
        {"ai-applications/code-review/project/push-channels", "projectId", Admin, ""},
        {"ai-applications/code-review/project/push-channels/test", "projectId", Admin, ""},
    };
    // One registration serves all Agent rows, so it comes before the loop and stops the test if it
    // fails.
    std::string agent = agentToken();
    ASSERT_FALSE(agent.empty());
    for (const auto& c : cases) {
        // A case carries one credential: Admin rows pass the login token, Agent rows leave it
        // empty and send a Bearer header instead.
        std::string token = c.caller == Admin ? admin_ : "";
        test::Headers more;
        if (c.caller == Agent) more = {{"Authorization", "Bearer " + agent}};
        auto absent = request("POST", c.path, "{}", token, more);
        // The ID is the only field sent, so whatever else the route wants is absent from both
        // requests and cannot explain a difference.
        auto zero = request("POST", c.path, json{{c.key, "0"}}.dump(), token, more);
        EXPECT_EQ(absent.status, zero.status) << c.path;
        EXPECT_EQ(absent.body, zero.body) << c.path;
        // Equality alone would also hold if both bodies failed to parse, so that message is ruled
        // out separately.
        EXPECT_EQ(absent.body.find("参数解析失败"), std::string::npos) << c.path << ": " << absent.body;
        // An empty msg points at the terminating zero, which skips the exact text check for that
        // row.
        if (*c.msg) {
            EXPECT_EQ(json::parse(absent.body, nullptr, false)["msg"], c.msg) << c.path;
        }
    }
}

}  // namespace
}  // namespace dv
