// The administration routes' parsing and the assembly's token rules.
#include "initialize/initialize.h"
#include "initialize/modules.h"
#include "initialize/routes.h"
#include "review_fixture.h"

namespace dv::test {
namespace {

using nlohmann::json;

class ReviewHttpTest : public ReviewTest {
protected:
    // Expects HTTP 200 even for refused requests, since failures are reported by code and msg in
    // the JSON envelope. The whole response is kept in last so that a test can check headers after
    // the call.
    json call(const std::string& method, const std::string& path, const std::string& body = "") {
        auto r = request(port, method, "/v1/ai-applications/code-review/" + path, body,
                         {{"Content-Type", "application/json"}});
        EXPECT_EQ(r.status, 200) << r.body;
        last = r;
        return json::parse(r.body, nullptr, false);
    }
    HttpResponse last;
};

TEST_P(ReviewHttpTest, ParseFailuresAndAnswers) {
    startServer();
    // Each row is refused, but at different depths. An empty ids list parses and is then rejected
    // with its own message, while a number in its place is a parse failure. Likewise a numeric
    // projectId fails to parse, whereas the string id "123" gets through to the retry and lookup
    // logic, where no such task exists.
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        const char* msg;
    } cases[] = {
        {"GET", "project/get", "", "参数ID解析失败"},
        {"GET", "project/get?id=x", "", "参数ID解析失败"},
        {"GET", "task/get?id=1.5", "", "参数ID解析失败"},
        {"POST", "project/save", "{", "代码评审项目参数解析失败"},
        {"POST", "project/page", "[1", "代码评审项目分页参数解析失败"},
        {"POST", "project/delete", R"({"ids":[]})", "请选择要删除的项目"},
        {"POST", "project/delete", R"({"ids":5})", "删除代码评审项目参数解析失败"},
        {"POST", "project/push-channels", R"({"projectId":1})", "代码评审推送渠道参数解析失败"},
        {"POST", "project/push-channels/test", "nope", "测试代码评审推送渠道参数解析失败"},
        {"POST", "task/page", R"({"projectId":7})", "代码评审任务分页参数解析失败"},
        {"POST", "task/retry", "not json", "重试代码评审任务参数解析失败"},
        {"POST", "task/retry", R"({"id":"123"})", "仅失败或忽略的任务可以重试"},
        {"GET", "task/get?id=123", "", "record not found"},
    };
    for (const auto& c : cases) {
        auto j = call(c.method, c.path, c.body);
        EXPECT_EQ(j["code"], "0") << c.path;
        EXPECT_EQ(j["msg"], c.msg) << c.path << " " << c.body;
    }

    auto bad = call("GET", "project/push-channels?id=zz");
    EXPECT_EQ(bad["msg"], "参数ID解析失败");
    // These headers belong to the failed call just above, so the no-cache rule holds for error
    // answers too, not only for returned channels.
    EXPECT_EQ(last.header("Cache-Control"), "no-store");
    EXPECT_EQ(last.header("Pragma"), "no-cache");

    auto saved = call("POST", "project/save",
                      json{{"name", "app"}, {"repositoryUrl", "https://github.com/a/b.git"}, {"accessTokenId", "3"},
                           {"model", "m"}}
                          .dump());
    ASSERT_EQ(saved["code"], "1") << saved.dump();
    // No secret was sent, so the answer carries a generated one of 43 characters. It appears
    // beside the project and not inside it.
    EXPECT_EQ(saved["data"]["webhookSecret"].get<std::string>().size(), 43u);
    EXPECT_FALSE(saved["data"]["project"].contains("webhookSecret"));
    // The id arrives as a JSON string, which lets it be appended to the query below unchanged.
    std::string id = saved["data"]["project"]["id"];
    auto page = call("POST", "project/page", "{}");
    EXPECT_EQ(page["data"]["total"], 1);
    // The save body did not mention pushEnabled, so this pins its default. The channel list that
    // follows must be an empty array, not null.
    EXPECT_EQ(page["data"]["records"][0]["pushEnabled"], true);
    EXPECT_EQ(call("GET", "project/push-channels?id=" + id)["data"], json::array());
    EXPECT_EQ(last.header("Cache-Control"), "no-store");
}

DV_ALL_DATABASES(ReviewHttpTest);

// The assembled application: the webhook needs no token, the administration
// group refuses a request without one.
TEST(ReviewAssembly, WebhookIsPublicAdministrationIsNot) {
    std::string why;
    auto fresh = FreshDatabase::create(DbKind::SQLite, why);
    ASSERT_TRUE(fresh) << why;
    auto handle = fresh->open();
    initialize::registerSchemas();
    db::autoMigrate(*handle);
    db::setDB(handle);
    auto saved = config::get();
    // Edits a copy, leaving the configuration in saved untouched for restoring. The signing key is
    // published before buildApp receives the configuration.
    auto c = std::make_shared<config::Server>(saved ? *saved : config::Server{});
    c->jwt.signingKey = "review-assembly-key";
    config::publish(c);
    auto app = initialize::buildApp(*config::get(), initialize::mounts());
    // Port 0 lets the system pick a free port, and bind returns it before serving starts on the
    // other thread.
    int port = app->bind(0);
    std::thread serving([&] { app->serve(); });

    auto hook = postJson(port, "/v1/apps/code-review/webhook/nokey", "{}", {{"X-GitHub-Event", "push"}});
    EXPECT_EQ(hook.status, 200);
    // With neither token nor signature, the request still reaches the project lookup and fails on
    // the unknown key, which shows that no login check stood in front of it.
    EXPECT_EQ(json::parse(hook.body)["msg"], "评审项目不存在或已禁用");
    auto admin = postJson(port, "/v1/ai-applications/code-review/task/page", "{}");
    // Code "2" is the answer for a missing token, distinct from the "0" that ordinary failures
    // carry.
    EXPECT_EQ(json::parse(admin.body)["code"], "2");

    // Shutdown has to precede the join, which waits for serve to return. Only after that are the
    // global database and configuration swapped back.
    app->shutdown();
    serving.join();
    dv::shutdown::resetForTests();
    db::setDB(nullptr);
    config::publish(saved);
}

}  // namespace
}  // namespace dv::test
