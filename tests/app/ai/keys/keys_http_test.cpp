// The key routes over real HTTP: an administrator creates a key, its holder
// signs in with it and sees that key's data only.
#include <gtest/gtest.h>

#include "app/ai/model/ai_models.h"
#include "support/assembled_app.h"

namespace {

namespace ai = dv::ai;
namespace db = dv::db;
using json = nlohmann::json;

// One HTTP answer, parsed and raw. The raw text is kept because `json` sorts object members by
// name, so member order can only be checked on the original text. When the body is not a JSON
// object, both helpers give an empty string, so a comparison fails readably instead of throwing.
struct Answer {
    int status = 0;
    json body;
    std::string raw;
    std::string code() const { return body.is_object() ? body.value("code", "") : ""; }
    std::string msg() const { return body.is_object() ? body.value("msg", "") : ""; }
};

class KeysHttp : public dv::test::AssembledAppTest {
protected:
    void configureApp(dv::config::Server& c) override { c.ai.encryptionKey = "keys-http-test-master-key-0123456789"; }
    void SetUp() override {
        AssembledAppTest::SetUp();
        // A fatal assertion in the base set-up only leaves that function, not this one. Without
        // this check the lines below would use `handle_` after a failed start.
        if (HasFatalFailure()) return;
        ai::Channel ch;
        ch.Name = "main";
        handle_->create(ch);
        ai::ChannelAccount acc;
        // The channel has to be created first: the account points at the ID that `create` put into
        // `ch`.
        acc.ChannelId = ch.ID, acc.Name = "a", acc.Models = "{\"*\":\"up\"}";
        handle_->create(acc);
        // IDs travel as strings in these routes' JSON, so the tests keep them as text and convert
        // only when they fill a row directly.
        channel_ = std::to_string(ch.ID);
    }

    Answer call(const std::string& method, const std::string& path, const std::string& body = "",
                const std::string& token = "") {
        const auto r = request(method, path, body, token);
        // With exceptions off, a body that is not JSON parses to a discarded value, which `code()`
        // and `msg()` turn into an empty string.
        return {r.status, json::parse(r.body, nullptr, false), r.body};
    }
    Answer post(const std::string& path, const json& body, const std::string& token) {
        return call("POST", path, body.dump(), token);
    }
    // Signs in with a key and returns the whole answer. Each call fetches its own captcha token
    // first and sends it with the fixed code, so sign-ins within a test do not share a captcha.
    Answer authorize(const std::string& key) {
        const auto captcha = call("GET", "captcha");
        return post("token-authorize",
                    {{"token", key}, {"captchaToken", captcha.body["data"]["token"]}, {"captchaCode", "AB3D"}}, "");
    }
    // Returns the key text and its ID. The text is taken from the save answer, the ID from the
    // first record of a page filtered by name, so a test must choose names that do not match one
    // another.
    std::pair<std::string, std::string> createKey(const std::string& name) {
        auto a = post("ai/gateway/token/save", {{"name", name}, {"channelId", channel_}, {"models", "gpt-4o"}}, admin_);
        EXPECT_EQ(a.code(), "1") << a.body.dump();
        auto page = post("ai/gateway/token/page", {{"name", name}}, admin_);
        return {a.body["data"].value("token", ""), page.body["data"]["records"][0]["id"]};
    }

    std::string channel_;
};

TEST_F(KeysHttp, KeyHolderSeesOnlyTheirOwnKey) {
    auto [keyA, idA] = createKey("alpha");
    auto [keyB, idB] = createKey("beta");
    // The prefix "sk-" and 43 characters after it.
    ASSERT_EQ(keyA.size(), 46u);
    std::vector<ai::CallLog> logs;
    // Two calls for alpha and one for beta, so a holder of alpha must see 2 rows and the
    // administrator 3. The first element names `std::pair` so that the list's type can be deduced;
    // the others convert to it.
    for (const auto& [id, model] : {std::pair{idA, "m-a"}, {idA, "m-a"}, {idB, "m-b"}}) {
        ai::CallLog l;
        // Both alpha rows get the request ID "r-m-a", so the total of 2 below also shows that rows
        // sharing a request ID are counted separately.
        l.RequestId = std::string("r-") + model;
        l.AccessTokenId = std::stoll(id);
        l.ChannelId = std::stoll(channel_);
        l.ClientIp = "10.1.1.1";
        l.Model = model;
        l.Success = 1;
        l.TotalTokens = 10;
        logs.push_back(l);
    }
    handle_->createBatch(logs);

    // One extra character is enough to be refused, while the blanks and line break around the key
    // in the next sign-in are ignored.
    EXPECT_EQ(authorize(keyA + "x").msg(), "API Token is invalid or disabled");
    auto session = authorize("  " + keyA + "\n");
    ASSERT_EQ(session.code(), "1") << session.body.dump();
    EXPECT_EQ(session.body["data"]["loginType"], "api_token");
    // This is the session's token, not the key text. It is reused to the end of the test, which is
    // how the later switch-off is seen to reach a session already open.
    const std::string holder = session.body["data"]["token"];

    // The holder of alpha asks for beta's calls by ID. The filter must give way to the session's
    // own key: both alpha rows come back, not beta's single row.
    auto list = post("ai/gateway/log/page", {{"accessTokenId", idB}}, holder);
    ASSERT_EQ(list.code(), "1") << list.body.dump();
    EXPECT_EQ(list.body["data"]["total"], 2);
    for (const auto& r : list.body["data"]["records"]) {
        EXPECT_EQ(r["model"], "m-a");
        // The caller's address and the channel are left out for a key holder; the administrator's
        // list below still carries the address.
        EXPECT_FALSE(r.contains("clientIp"));
        EXPECT_FALSE(r.contains("channelId"));
    }
    auto adminList = post("ai/gateway/log/page", json(nullptr), admin_);
    EXPECT_EQ(adminList.body["data"]["total"], 3);
    EXPECT_EQ(adminList.body["data"]["records"][0]["clientIp"], "10.1.1.1");

    // Taken literally, page 3 or the keyword "beta" would leave alpha out. A key holder still gets
    // exactly one item, their own key.
    auto stats = post("ai/gateway/token/statistics", {{"page", 3}, {"keyword", "beta"}, {"pageSize", 50}}, holder);
    ASSERT_EQ(stats.code(), "1") << stats.body.dump();
    ASSERT_EQ(stats.body["data"]["items"].size(), 1u);
    EXPECT_EQ(stats.body["data"]["items"][0]["tokenId"], idA);
    ASSERT_EQ(stats.body["data"]["modelStatistics"].size(), 1u);
    EXPECT_EQ(stats.body["data"]["modelStatistics"][0]["model"], "m-a");
    EXPECT_EQ(post("ai/gateway/token/statistics", json::object(), admin_).body["data"]["total"], 2);

    EXPECT_EQ(post("ai/gateway/token/page", json::object(), holder).msg(),
              "API Token login can only view data for that token");

    // Switched off by the administrator: the session stops at once.
    EXPECT_EQ(post("ai/gateway/token/change-status", {{"id", idA}, {"status", 2}}, admin_).code(), "1");
    EXPECT_EQ(post("ai/gateway/log/page", json::object(), holder).msg(), "API Token is invalid or disabled");
    EXPECT_EQ(post("ai/gateway/token/statistics", json::object(), holder).msg(), "API Token is invalid or disabled");
    // A disabled key is refused with the same words as an unknown one, so the answer does not
    // reveal that the key exists.
    EXPECT_EQ(authorize(keyA).msg(), "API Token is invalid or disabled");
}

TEST_F(KeysHttp, AdministrationRoutes) {
    auto [key, id] = createKey("gamma");
    // Only the raw route returns the key text of an existing key; the plain get below must not
    // contain a "token" member at all.
    auto raw = call("GET", "ai/gateway/token/raw?id=" + id, "", admin_);
    EXPECT_EQ(raw.body["data"]["token"], key);
    auto got = call("GET", "ai/gateway/token/get?id=" + id, "", admin_);
    EXPECT_EQ(got.body["data"]["name"], "gamma");
    EXPECT_FALSE(got.body["data"].contains("token"));
    EXPECT_EQ(call("GET", "ai/gateway/token/get?id=x", "", admin_).msg(), "参数ID解析失败");
    auto reset = post("ai/gateway/token/reset", {{"id", id}}, admin_);
    EXPECT_NE(reset.body["data"]["token"], key);
    EXPECT_EQ(post("ai/gateway/token/reset", json::object(), admin_).msg(), "id 是必填项");
    // The string is dumped with its quotes, so the server receives valid JSON of the wrong type: a
    // string where an object is expected.
    EXPECT_EQ(post("ai/gateway/token/save", "not json", admin_).msg(), "访问 Token参数解析失败");

    EXPECT_EQ(post("ai/gateway/token-tag/save", {{"name", "VIP"}}, admin_).code(), "1");
    auto tags = post("ai/gateway/token-tag/list", json(nullptr), admin_);
    ASSERT_EQ(tags.body["data"].size(), 1u);
    // The tag was saved without a sort value, and the first one gets 1.
    EXPECT_EQ(tags.body["data"][0]["sort"], 1);
    const std::string tag = tags.body["data"][0]["id"];
    EXPECT_EQ(post("ai/gateway/token/update-tags", {{"id", id}, {"tagIds", {tag}}}, admin_).code(), "1");
    // The key is called "gamma", so "VI" can only match through its tag "VIP". The answer is kept
    // for the member order check further down.
    auto page = post("ai/gateway/token/page", {{"keyword", "VI"}}, admin_);
    ASSERT_EQ(page.body["data"]["total"], 1);
    EXPECT_EQ(page.body["data"]["records"][0]["tags"][0]["name"], "VIP");
    // A save without "tagIds" keeps the key's tags; an empty list clears them.
    const json edit = {{"id", id}, {"name", "gamma"}, {"channelId", channel_}, {"models", "gpt-4o"}};
    // Asks the page route anew on each call, so it shows what was stored and not what the save
    // answered.
    auto tagsOf = [&] { return post("ai/gateway/token/page", {{"name", "gamma"}}, admin_).body["data"]["records"][0]["tags"]; };
    EXPECT_EQ(post("ai/gateway/token/save", edit, admin_).code(), "1");
    EXPECT_EQ(tagsOf().size(), 1u);
    json cleared = edit;
    cleared["tagIds"] = json::array();
    EXPECT_EQ(post("ai/gateway/token/save", cleared, admin_).code(), "1");
    EXPECT_TRUE(tagsOf().empty()) << tagsOf().dump();
    // A null body is a list with its default paging; a status switch needs both fields.
    EXPECT_EQ(post("ai/gateway/token/page", json(nullptr), admin_).body["data"]["pageSize"], 10);
    // Null stands for an empty request, but an array is refused as the wrong type.
    EXPECT_EQ(post("ai/gateway/token/page", json::array(), admin_).msg(), "访问 Token 分页参数解析失败");
    EXPECT_EQ(post("ai/gateway/token/change-status", {{"id", id}}, admin_).msg(), "status 是必填项");
    // Unlike IDs, the status must be a number. The text "2" is a parse error, not a missing field.
    EXPECT_EQ(post("ai/gateway/token/change-status", {{"id", id}, {"status", "2"}}, admin_).msg(),
              "API 密钥状态参数解析失败");
    // An empty list counts the same as a missing one.
    EXPECT_EQ(post("ai/gateway/token-tag/sort", {{"ids", json::array()}}, admin_).msg(), "ids 是必填项");
    EXPECT_EQ(post("ai/gateway/token-tag/delete", {{"ids", {tag}}}, admin_).code(), "1");
    EXPECT_EQ(post("ai/gateway/token/delete", {{"ids", {id}}}, admin_).code(), "1");

    auto summary = call("GET", "ai/gateway/summary", "", admin_);
    ASSERT_EQ(summary.code(), "1") << summary.body.dump();
    // Without a start or end, the trend has seven points.
    EXPECT_EQ(summary.body["data"]["tokenTrend"].size(), 7u);

    // Answers keep the member order they are documented in.
    auto keysOf = [](const Answer& a, size_t n) {
        std::vector<std::string> keys;
        // Parsed again from the raw text with `ordered_json`, which keeps members as they arrived.
        // At most `n` names are taken, so members after the first `n` are not compared.
        const auto data = nlohmann::ordered_json::parse(a.raw)["data"];
        for (auto it = data.begin(); it != data.end() && keys.size() < n; ++it) keys.push_back(it.key());
        return keys;
    };
    using Keys = std::vector<std::string>;
    EXPECT_EQ(keysOf(page, 4), (Keys{"total", "page", "pageSize", "records"}));
    EXPECT_EQ(keysOf(summary, 4), (Keys{"modelDistribution", "tokenTrend", "channelStatistics", "providerCount"}));
    EXPECT_EQ(keysOf(post("ai/gateway/token/statistics", json::object(), admin_), 13),
              (Keys{"startAt", "endAt", "total", "page", "pageSize", "tokenCount", "activeTokenCount", "callCount",
                    "successCount", "failureCount", "totalTokens", "modelStatistics", "items"}));
    // The routes answer with three codes here: "1" for success, "0" for a refused request such as
    // this unreadable start, and "2" for a call without a session.
    EXPECT_EQ(call("GET", "ai/gateway/summary?startAt=abc", "", admin_).code(), "0");
    EXPECT_EQ(call("GET", "ai/gateway/summary", "", "").code(), "2");
}

}  // namespace
