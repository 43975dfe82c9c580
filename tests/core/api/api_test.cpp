/*
 * Tests the API layer, where a handler parses the request into a value plus an optional error, and
 * execute runs the operation or answers with that error. Either way the reply is an envelope of
 * code, data and msg, and a failure normally still has HTTP status 200. Request types carry a
 * static field list that drives both the reading of JSON and the required rules. Helpers without a
 * request are called directly; parsers and execute are tested over HTTP, through routes the
 * fixture registers before it starts the server.
 */
#include <gtest/gtest.h>

#include "core/api/base_url.h"
#include "core/api/execute.h"
#include "core/api/json.h"
#include "core/api/parsers.h"
#include "core/db/record.h"
#include "core/error.h"
#include "support/http_client.h"
#include "support/test_server.h"

namespace {

using dv::http::Context;

struct LoginReq {
    std::string username;
    std::string password;
    std::int64_t captchaId = 0;
    std::vector<std::string> roles;
    bool remember = false;

    // Built on the first call and shared afterwards; the language makes that first initialization
    // safe when requests arrive at once. The order of the fields matters, since the first broken
    // rule supplies the message.
    static const dv::api::Fields<LoginReq>& fields() {
        static const auto f = dv::api::Fields<LoginReq>()
                                  .field(&LoginReq::username, "username", {.required = true})
                                  .field(&LoginReq::password, "password", {.required = true})
                                  .field(&LoginReq::captchaId, "captchaId")
                                  .field(&LoginReq::roles, "roles")
                                  .field(&LoginReq::remember, "remember");
        return f;
    }
};

// Its id is a plain number in JSON, unlike that of the table record below, which has to arrive as
// text.
struct Role {
    std::int64_t id = 0;
    std::string name;

    static const dv::api::Fields<Role>& fields() {
        static const auto f = dv::api::Fields<Role>().field(&Role::id, "id").field(&Role::name, "name");
        return f;
    }
};

// A table record of the data layer: its JSON reading and its MODEL identifier.
struct Menu : dv::db::MODEL {
    std::string Name;
    // The table description also serves for reading JSON, so the record needs no separate field
    // list. The ID comes from the base class.
    static const dv::db::Table<Menu>& table() {
        static const auto t = dv::db::Table<Menu>("dv_api_test_menu").model().col(&Menu::Name, "name", {.size = 50});
        return t;
    }
};

TEST(ApiEnvelope, MembersInOrderWithTheFixedCodes) {
    // Data keeps the order its members were written in.
    EXPECT_EQ(dv::api::envelope("1", {{"b", 1}, {"a", 2}}, "操作成功"),
              R"({"code":"1","data":{"b":1,"a":2},"msg":"操作成功"})");
    // Missing data is written as null and not left out, so the envelope keeps its three members.
    EXPECT_EQ(dv::api::envelope("0", nullptr, "bad \"x\""), R"({"code":"0","data":null,"msg":"bad \"x\""})");
    // Text that is not UTF-8 is replaced, never a failure.
    EXPECT_EQ(dv::api::envelope("0", nullptr, "\xff"), "{\"code\":\"0\",\"data\":null,\"msg\":\"\xef\xbf\xbd\"}");
}

// Each test gets its own fixture and so its own server and a counter at zero. The counter is
// atomic because the operations run while serving requests, outside the test's own code.
class ApiOverHttp : public ::testing::Test {
protected:
    void SetUp() override {
        auto g = s.root().group("/v1");
        g.get("get", [](Context& c) {
            std::int64_t id = 0;
            // On failure the id stays 0 and the error is set. execute then answers with the error
            // and never calls the operation, so handlers need no check of their own.
            auto err = dv::api::idParser(c, id);
            dv::api::execute(c, [](std::int64_t v) { return nlohmann::json{{"id", std::to_string(v)}}; }, id, err);
        });
        g.get("bot/contacts", [](Context& c) {
            std::int64_t botId = 0;
            auto err = dv::api::keyParser(c, "botId", botId);
            dv::api::execute(c, [](std::int64_t v) { return v; }, botId, err);
        });
        g.post("login", [this](Context& c) {
            LoginReq req;
            auto err = dv::api::bodyParserVerify(c, req, "登录");
            dv::api::execute(c, [this](const LoginReq& r) {
                // Counted before the password check, so a login that the operation itself refuses
                // counts as well.
                ++calls;
                if (r.password == "wrong") throw dv::Error("用户名或密码错误");
                return nlohmann::json{{"user", r.username}, {"captchaId", r.captchaId}, {"roles", r.roles}};
            }, req, err);
        });
        g.post("role/update", [this](Context& c) {
            Role role;
            auto err = dv::api::bodyParserIdVerify(c, role, "角色信息");
            // The operation returns nothing, which the envelope shows as null data.
            dv::api::execute(c, [this](const Role&) { ++calls; }, role, err);
        });
        g.post("menu/update", [](Context& c) {
            Menu menu;
            auto err = dv::api::bodyParserIdVerify(c, menu, "菜单信息");
            dv::api::execute(c, [](const Menu& m) { return m.Name + "#" + std::to_string(m.ID); }, menu, err);
        });
        g.post("delete", [](Context& c) {
            // There is nothing to parse: the 0 only fills the argument slot, and the empty
            // optional says that no error came up.
            dv::api::execute(c, [](int) { return true; }, 0, std::nullopt);
        });
        g.post("list", [](Context& c) {
            dv::api::execute(c, [](int) { return std::optional<std::vector<int>>(); }, 0, std::nullopt);
        });
        g.post("token/expired", [](Context& c) { dv::api::failedExpiredToken(c); });
        g.post("token/refresh", [](Context& c) { dv::api::failedRefresh(c); });
        g.post("webhook", [](Context& c) {
            c.status(202);
            dv::api::ok(c, {{"status", "queued"}});
        });
        s.start();
    }
    // Sends one request and returns the parsed envelope. The status must be 200 unless the caller
    // asks for it and checks it alone. An empty contentType sends no such header, which differs
    // from sending an unsuitable one.
    nlohmann::json call(std::string_view method, std::string_view target, std::string_view body = {},
                        std::string contentType = "application/json", int* status = nullptr) {
        dv::test::Headers h;
        if (!contentType.empty()) h.emplace_back("Content-Type", contentType);
        auto r = dv::test::request(s.port, method, target, body, h);
        if (status) *status = r.status;
        else EXPECT_EQ(r.status, 200) << target;
        EXPECT_EQ(r.header("Content-Type"), "application/json") << target;
        return nlohmann::json::parse(r.body);
    }
    // The complete failure envelope, so a comparison also proves that data is null and that no
    // member was added.
    nlohmann::json failure(std::string msg) { return {{"code", "0"}, {"data", nullptr}, {"msg", std::move(msg)}}; }

    dv::test::TestServer s;
    std::atomic<int> calls{0};
};

TEST_F(ApiOverHttp, QueryParsers) {
    EXPECT_EQ(call("GET", "/v1/get?id=42")["data"]["id"], "42");
    EXPECT_EQ(call("GET", "/v1/get?id=-7")["data"]["id"], "-7");
    // The whole text has to be a number: %201 decodes to a space and a 1 and is refused. The last
    // value is one more than a signed 64-bit integer can hold, and it fails instead of wrapping
    // round.
    for (const char* bad : {"/v1/get", "/v1/get?id=", "/v1/get?id=abc", "/v1/get?id=1.5", "/v1/get?id=%201",
                            "/v1/get?id=9223372036854775808"})
        EXPECT_EQ(call("GET", bad), failure("参数ID解析失败")) << bad;
    EXPECT_EQ(call("GET", "/v1/bot/contacts?botId=x"), failure("参数botId解析失败"));
    EXPECT_EQ(call("GET", "/v1/bot/contacts?botId=12")["data"], 12);
}

TEST_F(ApiOverHttp, BodyParsingAndRequiredRules) {
    // Keys match in any case, unknown keys are skipped, and null for a list leaves it empty.
    auto ok = call("POST", "/v1/login", R"({"USERNAME":"admin","Password":"p","captchaid":5,"unknown":[1],"roles":null})");
    EXPECT_EQ(ok["code"], "1");
    EXPECT_EQ(ok["msg"], "操作成功");
    EXPECT_EQ(ok["data"], (nlohmann::json{{"user", "admin"}, {"captchaId", 5}, {"roles", nlohmann::json::array()}}));

    // The cases follow the order of the stages. Wrong syntax, type or content type gives the
    // general parsing message; a body that parses but lacks a value names the first missing field;
    // only the last case gets as far as the operation. Numbers are strict, so neither "5" nor 1.5
    // fits captchaId, while a charset suffix or a +json type still counts as JSON.
    struct Case {
        const char* body;
        const char* contentType;
        const char* msg;
    } cases[] = {
        {"not json", "application/json", "登录参数解析失败"},
        {"\xEF\xBB\xBF{\"username\":\"a\",\"password\":\"p\"}", "application/json", "登录参数解析失败"},  // a BOM
        {R"({"username":"a","password":"p","captchaId":"5"})", "application/json", "登录参数解析失败"},
        {R"({"username":"a","password":"p","captchaId":1.5})", "application/json", "登录参数解析失败"},
        {R"({"username":"a","password":"p"})", "text/plain", "登录参数解析失败"},
        {R"({"username":"a","password":"p"})", "", "登录参数解析失败"},
        {R"({"password":"p"})", "application/json", "username 是必填项"},
        {R"({"username":"","password":"p"})", "application/json; charset=utf-8", "username 是必填项"},
        {R"({"username":"a"})", "application/vnd.api+json", "password 是必填项"},
        {R"({"username":"a","password":"wrong"})", "application/json", "用户名或密码错误"},
    };
    for (const auto& c : cases) EXPECT_EQ(call("POST", "/v1/login", c.body, c.contentType), failure(c.msg)) << c.body;
    // One call is the successful login above, the other the wrong password, which throws only
    // after counting.
    EXPECT_EQ(calls.load(), 2);  // only the well-formed, complete bodies reach the operation

    // Forms decode by field name, too.
    EXPECT_EQ(call("POST", "/v1/login", "username=u&password=p+q", "application/x-www-form-urlencoded")["data"]["user"],
              "u");
    // Deep nesting is refused before it can exhaust a worker's stack.
    std::string deep(100000, '[');
    EXPECT_EQ(call("POST", "/v1/login", deep), failure("登录参数解析失败"));

    EXPECT_EQ(call("POST", "/v1/role/update", R"({"name":"ops"})"), failure("ID 是必填项"));
    // An id of 0 counts as missing, the same as no id at all.
    EXPECT_EQ(call("POST", "/v1/role/update", R"({"id":0,"name":"ops"})"), failure("ID 是必填项"));
    EXPECT_EQ(call("POST", "/v1/role/update", R"({"ID":3,"name":"ops"})")["code"], "1");

    EXPECT_EQ(call("POST", "/v1/menu/update", R"({"NAME":"m"})"), failure("ID 是必填项"));
    // The number fails while the body is read, before any rule runs, so the message speaks of
    // parsing and not of a required ID.
    EXPECT_EQ(call("POST", "/v1/menu/update", R"({"id":7,"name":"m"})"), failure("菜单信息参数解析失败"));
    EXPECT_EQ(call("POST", "/v1/menu/update", R"({"id":"7","name":"m"})")["data"], "m#7");
}

TEST_F(ApiOverHttp, EnvelopeCodesAndResults) {
    EXPECT_EQ(call("POST", "/v1/delete"), (nlohmann::json{{"code", "1"}, {"data", true}, {"msg", "操作成功"}}));
    // The empty optional becomes null, not an empty list.
    EXPECT_EQ(call("POST", "/v1/list")["data"], nullptr);
    EXPECT_EQ(call("POST", "/v1/role/update", R"({"id":3})")["data"], nullptr);
    // Codes "2" and "3" let a client tell an expired token and a timed-out session from an
    // ordinary failure, which has "0".
    EXPECT_EQ(call("POST", "/v1/token/expired"),
              (nlohmann::json{{"code", "2"}, {"data", nullptr}, {"msg", "the token has expired"}}));
    EXPECT_EQ(call("POST", "/v1/token/refresh"),
              (nlohmann::json{{"code", "3"}, {"data", nullptr}, {"msg", "长时间未操作超时"}}));
    int status = 0;
    EXPECT_EQ(call("POST", "/v1/webhook", {}, "", &status)["code"], "1");
    EXPECT_EQ(status, 202);  // a status set before the envelope stays
}

TEST(ApiValidate, RequiredRefusesEveryEmptyValue) {
    using dv::api::isEmptyValue;
    // Emptiness depends on the type, so a required number refuses 0 and a required flag refuses
    // false. A single space or a list with one element is a value.
    for (const auto& v : {nlohmann::json(""), nlohmann::json(0), nlohmann::json(0.0), nlohmann::json(false),
                          nlohmann::json::array(), nlohmann::json::object(), nlohmann::json(nullptr)})
        EXPECT_TRUE(isEmptyValue(v)) << v;
    for (const auto& v : {nlohmann::json(" "), nlohmann::json(-1), nlohmann::json(true), nlohmann::json({1}),
                          nlohmann::json({{"a", 0}})})
        EXPECT_FALSE(isEmptyValue(v)) << v;
    // Both model and messages are empty, but only the first broken rule in list order is reported.
    EXPECT_EQ(dv::api::validate({{"tokenId", 1}, {"model", ""}, {"messages", nlohmann::json::array()}}),
              "model 是必填项");
    EXPECT_EQ(dv::api::validate({{"tokenId", 1}}), std::nullopt);
}

// What a field list adds to plain reading: IDs, lists and flags read as the
// wire sends them, a null body where allowed, and rules with their own texts,
// an embedded list's rules first.
TEST(ApiFields, KindsNullBodiesAndRules) {
    using dv::api::As;
    struct Inner {
        std::int64_t ownerId = 0;
    };
    struct Req {
        Inner inner;
        std::vector<std::int64_t> ids;
        // Filled from the same key as ids, and true when a list was sent, even an empty one. A
        // required rule on ids itself would refuse [].
        bool hasIds = false;
        std::int64_t status = 0;
        static const dv::api::Fields<Req>& fields() {
            // Kept as a separate static list, because embed needs it when the outer list is built.
            // Its rule brings its own message in place of the usual one.
            static const auto inner = dv::api::Fields<Inner>().field(
                &Inner::ownerId, "ownerId", {.as = As::Id, .required = true, .message = "Owner 不能为空"});
            static const auto f = dv::api::Fields<Req>()
                                      .allowNull()
                                      .embed(&Req::inner, inner)
                                      .field(&Req::ids, "ids", {.as = As::Id})
                                      .field(&Req::hasIds, "ids", {.as = As::HasList, .required = true})
                                      .field(&Req::status, "status", {.as = As::UnsignedText});
            return f;
        }
    };
    // Only reads and does not validate, so the checks below run the rules as a second step on the
    // finished value.
    auto read = [](const char* text) { return nlohmann::json::parse(text).get<Req>(); };
    Req r = read(R"({"OWNERID":"7","ids":["1","2"],"status":"3"})");
    EXPECT_EQ(r.inner.ownerId, 7);
    EXPECT_EQ(r.ids, (std::vector<std::int64_t>{1, 2}));
    EXPECT_TRUE(r.hasIds);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(dv::api::validate(Req::fields().rules(r)), std::nullopt);
    // A null body is allowed and leaves the defaults. Then ownerId is 0 and hasIds is false, so
    // two rules are broken, and the embedded one answers first.
    EXPECT_EQ(dv::api::validate(Req::fields().rules(read("null"))), "Owner 不能为空");
    // The empty list sets hasIds and passes, while the null in the next check does not.
    EXPECT_EQ(dv::api::validate(Req::fields().rules(read(R"({"ownerId":"7","ids":[]})"))), std::nullopt);
    EXPECT_EQ(dv::api::validate(Req::fields().rules(read(R"({"ownerId":"7","ids":null})"))), "ids 是必填项");
    // Ids must be text, alone or in a list, and null is accepted for the body but not for ownerId.
    // The status must be text without a sign, and a list cannot stand for the whole body.
    for (const char* bad : {R"({"ownerId":null})", R"({"ownerId":7})", R"({"ids":[1]})", R"({"status":"-1"})",
                            R"({"status":3})", "[]"})
        EXPECT_ANY_THROW(read(bad)) << bad;
}

TEST(ApiJson, KeysMatchWithoutRegardToCase) {
    auto j = nlohmann::json::parse(R"({"refreshtoken":"a","RefreshToken":"b","Other":1})");
    // Both spellings are present, so a search that ignored case from the start could return "a".
    EXPECT_EQ(*dv::api::findKey(j, "RefreshToken"), "b");  // exact match first
    EXPECT_EQ(*dv::api::findKey(j, "OTHER"), 1);
    EXPECT_EQ(dv::api::findKey(j, "missing"), nullptr);
    // A value that is not an object gives a null pointer and no exception, so callers test the
    // pointer before using it.
    EXPECT_EQ(dv::api::findKey(nlohmann::json::array(), "x"), nullptr);
}

}  // namespace

// The part of the path before the last "/v1/" is appended to the base, with no doubled or trailing
// slash. In "/a/v1/b/v1/c" the last match starts at index 7, so "/a/v1/b" is kept. A path that
// ends in "/v1" has no closing slash, does not match and adds nothing.
TEST(ApiBaseUrl, PrefixBeforeTheLastV1) {
    struct Case {
        const char* base;
        const char* path;
        const char* want;
    } cases[] = {
        {"http://h", "/v1/apps/x", "http://h"},
        {"http://h/", "/api/v1/apps/x", "http://h/api"},
        {"https://h", "/a/v1/b/v1/c", "https://h/a/v1/b"},
        {"http://h", "//v1/x", "http://h"},  // the prefix is all slashes
        {"http://h", "/apiv1/x", "http://h"},  // no "/v1/" at all
        {"http://h", "/v1", "http://h"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dv::api::requestContextBaseURL(c.base, c.path), c.want) << c.base << " " << c.path;
}
