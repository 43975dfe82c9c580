// The system administration over real HTTP, signed in the way the browser
// does it: a captcha (its answer from the test seam), a one-time RSA key,
// user name and password encrypted with it.
#include <gtest/gtest.h>

#include "app/sys/service/web_service.h"
#include "core/error.h"
#include "initialize/modules.h"
#include "support/assembled_app.h"

namespace dv::sys {
namespace {

using json = nlohmann::json;

// One HTTP answer with its body already parsed. The codes these tests meet are "1" for success,
// "0" for a refusal explained in msg, "2" when the access token is not accepted and "3" when a
// refresh is refused.
struct Answer {
    int status = 0;
    json body;
    // A body that is not a JSON object, such as a redirect page, yields "" here; value() would
    // throw on it, and a failing test could then not print the answer.
    std::string code() const { return body.is_object() ? body.value("code", "") : ""; }
    std::string msg() const { return body.is_object() ? body.value("msg", "") : ""; }
};

class SysHttp : public test::AssembledAppTest {
protected:
    // Done in the constructor, which GoogleTest runs before SetUp(), so the header is in place for
    // the first request of the fixture.
    SysHttp() { headers_.push_back({"User-Agent", "sys-http-test"}); }
    void configureApp(config::Server& c) override { c.jwt.checkIp = false; }
    // Changes the settings while the app is running. The new values stay published after the call,
    // so a test that uses this should do so as its last step.
    static void configure(int64_t expires, bool checkIp) {
        // Works on a copy and publishes that, so code still holding the previous config object
        // does not see its values change halfway through a request.
        auto c = std::make_shared<config::Server>(*config::get());
        c->jwt.expiresTime = expires;
        c->jwt.checkIp = checkIp;
        config::publish(c);
    }

    // Sends a request and parses the answer. Without a token argument the request goes out signed
    // out, which the refusal tests rely on.
    Answer call(const std::string& method, const std::string& path, const std::string& body = "",
                const std::string& token = "") {
        const auto r = request(method, path, body, token);
        // The false turns off parse exceptions: a body that is not JSON becomes a discarded value,
        // and code() and msg() then return "".
        return {r.status, json::parse(r.body, nullptr, false)};
    }
    // dump() turns the argument into JSON text, so a plain "x" is sent with its quotes: valid
    // JSON, but not an object. The token has no default; pass "" for a signed-out request.
    Answer post(const std::string& path, const json& body, const std::string& token) {
        return call("POST", path, body.dump(), token);
    }
    // Returns the answer whether or not the sign-in worked, so refusals can be checked too;
    // tokenOf() is the variant that expects success.
    Answer signIn(const std::string& user, const std::string& pw) {
        const auto r = login(user, pw);
        return {r.status, json::parse(r.body, nullptr, false)};
    }
    // Uses EXPECT_EQ because the ASSERT macros return without a value and do not compile in a
    // function that returns a string. A failed sign-in is recorded and the function goes on.
    std::string tokenOf(const std::string& user, const std::string& pw) {
        const auto a = signIn(user, pw);
        EXPECT_EQ(a.code(), "1") << a.body.dump();
        return a.body["data"].value("token", "");
    }
    // Creates a user through the API with the password "Pw-" plus the name, a convention the tests
    // repeat when they sign in: "erin" gets "Pw-erin". The ID is then looked up through the page
    // route, taking the first record for that name.
    std::string createUser(const std::string& name, const json& roleIds) {
        EXPECT_EQ(post("sys/user/assign-set", {{"username", name}, {"password", "Pw-" + name}, {"roleIds", roleIds}},
                       admin_)
                      .code(),
                  "1");
        const auto page = post("sys/user/page", {{"username", name}}, admin_);
        // The conversion to std::string throws if the ID is not a JSON string, so this line also
        // depends on IDs being sent as quoted texts.
        return page.body["data"]["records"][0]["id"];
    }
    // Creates a role that holds the given menu IDs, with its name doubling as alias, and finds its
    // ID the same way as createUser().
    std::string createRole(const std::string& name, const json& menus) {
        EXPECT_EQ(post("sys/role/resource-set", {{"name", name}, {"alias", name}, {"resourceIds", menus}}, admin_).code(),
                  "1");
        return post("sys/role/page", {{"name", name}}, admin_).body["data"]["records"][0]["id"];
    }
};

TEST_F(SysHttp, SignInRefreshAndSessionCleanUp) {
    const auto a = signIn("admin", "Admin-Pw1");
    ASSERT_EQ(a.code(), "1") << a.body.dump();
    // A copy of the first sign-in's data. Both of its tokens are used again at the end, after the
    // sessions are removed.
    const json data = a.body["data"];
    EXPECT_EQ(data["loginType"], "account");
    EXPECT_FALSE(data.contains("expiresAt"));
    EXPECT_EQ(call("GET", "sys/user/info", "", data["token"]).body["data"]["username"], "admin");

    // Sent without an access token: the refresh token in the body is enough to get a new one.
    const auto refreshed = post("refresh-token", {{"refreshToken", data["refreshToken"]}}, "");
    EXPECT_EQ(refreshed.code(), "1");
    EXPECT_EQ(call("GET", "sys/user/info", "", refreshed.body["data"]["token"]).code(), "1");
    // Neither token stands in for the other.
    const auto swapped = post("refresh-token", {{"refreshToken", data["token"]}}, "");
    EXPECT_EQ(swapped.code(), "3");
    EXPECT_EQ(swapped.msg(), "长时间未操作超时");
    EXPECT_EQ(call("GET", "sys/user/info", "", data["refreshToken"]).code(), "2");
    // Leaving the refresh token out gives the same code as a wrong one, not a "required field"
    // message.
    EXPECT_EQ(post("refresh-token", json::object(), "").code(), "3");

    // The clean-up job removes sessions idle longer than the token lifetime;
    // their tokens stop working at once.
    handle_->exec("UPDATE dv_user_session SET st = st - 31 * 60000");
    // sessionCleanup() returns the job, and the second pair of parentheses runs it right here. The
    // UPDATE before it has no WHERE clause, so it ages every session in the table, not just the
    // one from this test's sign-in.
    initialize::sessionCleanup()();
    // This token was accepted at the start of the test, so its refusal now shows that a token is
    // worth nothing once its session is gone.
    EXPECT_EQ(call("GET", "sys/user/info", "", data["token"]).code(), "2");
    EXPECT_EQ(post("refresh-token", {{"refreshToken", data["refreshToken"]}}, "").code(), "3");
}

TEST_F(SysHttp, SignInRefusals) {
    // An unknown user and a wrong password must give the same text; a difference would tell the
    // caller which user names exist.
    EXPECT_EQ(signIn("nobody", "Admin-Pw1").msg(), "invalid username or password");
    EXPECT_EQ(signIn("admin", "nope").msg(), "invalid username or password");
    // An empty object parses and then fails the required-field check, while "{bad" on the next
    // line fails in parsing and gets a different message.
    EXPECT_EQ(post("login", json::object(), "").msg(), "username 是必填项");
    EXPECT_EQ(call("POST", "login", "{bad").msg(), "用户登录参数解析失败");
    EXPECT_EQ(call("GET", "sys/user/info").code(), "2");
    EXPECT_EQ(call("GET", "sys/user/info", "", "garbage").msg(), "the token has expired");
    // This route answers without a token and takes a body that is not JSON.
    const auto push = call("POST", "test-http-push", "hello");
    EXPECT_EQ(push.body["data"], "ok");

    // A header that is present but empty is not replaced by the query parameter.
    const auto r = test::request(port_, "GET", "/v1/sys/user/info?accessToken=" + admin_, "", {{"accessToken", ""}});
    EXPECT_EQ(json::parse(r.body)["code"], "2");
    // The counterpart to the request above: the same URL without the header succeeds, so the
    // refusal there came from the empty header and not from the query token.
    EXPECT_EQ(json::parse(test::get(port_, "/v1/sys/user/info?accessToken=" + admin_).body)["code"], "1");

    // Kept at the end because the zero lifetime stays published and would also apply to any later
    // sign-in in this test.
    configure(0, false);  // tokens that expire at once
    const auto a = signIn("admin", "Admin-Pw1");
    EXPECT_EQ(call("GET", "sys/user/info", "", a.body["data"]["token"]).code(), "2");
}

// Follows one user through disable, enable and delete. Status 2 disables and 1 enables, and a
// token issued earlier has to stop working on the very next request, without waiting for it to
// expire.
TEST_F(SysHttp, DisabledOrDeletedUsersLoseTheirTokens) {
    const std::string id = createUser("erin", json::array({"1"}));
    const std::string token = tokenOf("erin", "Pw-erin");
    EXPECT_EQ(call("GET", "sys/user/info", "", token).code(), "1");
    EXPECT_EQ(post("sys/user/update", {{"id", id}, {"status", 2}}, admin_).code(), "1");
    EXPECT_EQ(call("GET", "sys/user/info", "", token).code(), "2");
    // A disabled user gets the same text as a wrong password.
    EXPECT_EQ(signIn("erin", "Pw-erin").msg(), "invalid username or password");
    EXPECT_EQ(post("sys/user/update", {{"id", id}, {"status", 1}}, admin_).code(), "1");
    // A new sign-in after enabling, so that the delete below is tested against a token known to be
    // valid at that point.
    const std::string again = tokenOf("erin", "Pw-erin");
    // The inner braces around id build a JSON array with one element, since the route expects a
    // list.
    EXPECT_EQ(post("sys/user/delete", {{"ids", {id}}}, admin_).code(), "1");
    EXPECT_EQ(call("GET", "sys/user/info", "", again).code(), "2");
}

// Checks which accounts may call which routes. Each role holds a single menu, so a pass or a
// refusal can be traced back to that one menu.
TEST_F(SysHttp, PermissionTable) {
    const std::string users = createRole("usersOnly", json::array({"10011"}));
    const std::string menus = createRole("menusOnly", json::array({"10013"}));
    const std::string review = createRole("reviewOnly", json::array({"10016"}));
    const std::string off = createRole("disabledRole", json::array({"10011"}));
    // The role is disabled before u_off is created with it. The user still gets the link, but the
    // role must grant nothing: u_off is refused on sys/user/page although menu 10011 lets u_users
    // in.
    EXPECT_EQ(post("sys/role/update", {{"id", off}, {"status", 2}}, admin_).code(), "1");
    const std::string uUsers = createUser("u_users", json::array({users}));
    const std::string uMenus = createUser("u_menus", json::array({menus}));
    const std::string uReview = createUser("u_review", json::array({review}));
    const std::string uOff = createUser("u_off", json::array({off}));
    // Creating a user with an empty role list is accepted, in contrast to assign-roles, which
    // refuses an empty list.
    const std::string uNone = createUser("u_none", json::array());
    std::map<std::string, std::string> tokens = {{"admin", admin_}};
    for (const char* n : {"u_users", "u_menus", "u_review", "u_off", "u_none"}) tokens[n] = tokenOf(n, std::string("Pw-") + n);
    const std::map<std::string, std::string> ids = {
        {"u_users", uUsers}, {"u_menus", uMenus}, {"u_review", uReview}, {"u_off", uOff}, {"u_none", uNone}};

    // "pass": the checks let the request through (a missing route then
    // answers with the catch-all's redirect).
    const std::string pass = "pass", denied = "权限不足";
    // One request and the outcome expected for each listed user. Users left out of want are not
    // checked for that route.
    struct Case {
        std::string method, path, body;
        std::map<std::string, std::string> want;  // user -> pass or message
    };
    // Holding a menu can open a neighbouring route too: u_users may list roles but not delete
    // them. Some routes, such as sys/user/info, need no role, and unknown paths under sys/ and
    // ai/gateway/ are refused even to admin.
    const std::vector<Case> cases = {
        {"POST", "sys/user/page", "{}",
         {{"admin", pass}, {"u_users", pass}, {"u_menus", denied}, {"u_off", denied}, {"u_none", denied}}},
        {"POST", "sys/role/list", "{}", {{"admin", pass}, {"u_users", pass}, {"u_menus", denied}, {"u_none", denied}}},
        {"POST", "sys/role/delete", R"({"ids":[]})", {{"admin", pass}, {"u_users", denied}}},
        {"POST", "sys/resource/list-tree", "{}", {{"u_menus", pass}, {"u_users", denied}}},
        {"POST", "sys/resource-api/list", "{}", {{"u_menus", pass}, {"u_review", denied}}},
        {"POST", "sys/resource/list-menu", "{}", {{"u_none", pass}, {"u_off", pass}}},
        {"GET", "sys/user/info", "", {{"u_none", pass}, {"u_review", pass}}},
        {"POST", "ai-applications/code-review/project/page", "{}",
         {{"admin", pass}, {"u_review", pass}, {"u_users", denied}, {"u_none", denied}}},
        {"POST", "ai-applications/wechat-bot/bot/list", "{}", {{"admin", pass}, {"u_review", denied}}},
        {"POST", "ai/gateway/provider/page", "{}", {{"admin", pass}, {"u_users", denied}}},
        {"POST", "ai/gateway/unknown", "{}", {{"admin", denied}}},
        {"POST", "sys/nothing", "{}", {{"admin", denied}}},
    };
    for (const auto& c : cases) {
        for (const auto& [user, want] : c.want) {
            // at() throws on a misspelt user name, where operator[] would insert an empty token
            // and send the request signed out.
            const auto a = call(c.method, c.path, c.body, tokens.at(user));
            // Only the permission text counts as refused. A "0" with another message, for example
            // about a required field in the "{}" body, means the request got past the checks.
            const bool refused = a.status == 200 && a.code() == "0" && (a.msg() == denied);
            if (want == pass) {
                EXPECT_FALSE(refused) << c.path << " as " << user << ": " << a.body.dump();
                // A rejected token does not carry the permission text, so without this line it
                // would be taken for a pass.
                EXPECT_NE(a.code(), "2") << c.path << " as " << user;
            } else {
                EXPECT_EQ(a.msg(), want) << c.path << " as " << user;
            }
        }
    }
    // Own profile and password: every account, for itself only.
    const std::string self = ids.at("u_none"), other = ids.at("u_review");
    // u_none has no role, yet may edit itself. The next line sends the same route with another
    // user's ID and is refused, so the decision depends on the ID in the body and not on the path
    // alone.
    EXPECT_EQ(post("sys/user/update", {{"id", self}, {"nickName", "me"}}, tokens["u_none"]).code(), "1");
    EXPECT_EQ(post("sys/user/update", {{"id", other}, {"nickName", "you"}}, tokens["u_none"]).msg(), denied);
    EXPECT_EQ(post("sys/user/reset-password", {{"ids", {self}}, {"password", "New-pw1"}}, tokens["u_none"]).code(), "1");
    EXPECT_EQ(post("sys/user/reset-password", {{"ids", {other}}, {"password", "x"}}, tokens["u_none"]).msg(), denied);
    // u_users may reset someone else's password because its role holds menu 10011.
    EXPECT_EQ(post("sys/user/reset-password", {{"ids", {other}}, {"password", "Pw-x"}}, tokens["u_users"]).code(), "1");
    EXPECT_EQ(signIn("u_none", "New-pw1").code(), "1");
}

TEST_F(SysHttp, ApiKeySessionsSeeOnlyTheirOwnData) {
    setApiKeyAuthenticator([](const std::string& key, const std::string&) {
        if (key != "sk-good") throw Error("API Token is invalid or disabled");
        return ApiKeyIdentity{4242, "ci"};
    });
    // Signs in with an API key; each attempt fetches its own captcha and sends that captcha's
    // token along with the answer.
    auto authorize = [&](const std::string& key) {
        const auto captcha = call("GET", "captcha");
        return post("token-authorize", {{"token", key}, {"captchaToken", captcha.body["data"]["token"]}, {"captchaCode", "ab3d"}},
                    "");
    };
    EXPECT_EQ(authorize("sk-bad").msg(), "API Token is invalid or disabled");
    const auto a = authorize("sk-good");
    // Reset before the ASSERT below, which leaves the test on failure and would otherwise keep
    // this authenticator installed for later tests.
    setApiKeyAuthenticator(nullptr);
    ASSERT_EQ(a.code(), "1") << a.body.dump();
    const std::string token = a.body["data"]["token"];
    const std::string only = "API Token login can only view data for that token";
    // Even a user without any role may call this route, so the refusal comes from the kind of
    // session and not from missing permissions.
    EXPECT_EQ(call("GET", "sys/user/info", "", token).msg(), only);
    EXPECT_EQ(post("ai/gateway/token/page", json::object(), token).msg(), only);
    const auto logs = post("ai/gateway/log/page", json::object(), token);  // passes the checks
    EXPECT_NE(logs.msg(), only);  // the list itself then checks the key behind the session
    EXPECT_NE(logs.code(), "2");
    EXPECT_EQ(post("refresh-token", {{"refreshToken", token}}, "").code(), "3");
}

// One row per request: what the administrator sends and what comes back.
struct Step {
    std::string method, path;
    json body;
    std::string code, msg;
};

// Runs the steps in order against the same database, so a later step sees what earlier ones
// stored. A mismatch is recorded and the run goes on; the printed path and body tell which step it
// was.
void runSteps(SysHttp* t, const std::vector<Step>& steps, const std::string& token,
              const std::function<Answer(const Step&)>& send) {
    for (const auto& s : steps) {
        const Answer a = send(s);
        EXPECT_EQ(a.code(), s.code) << s.path << " " << s.body.dump() << " -> " << a.body.dump();
        // An empty msg in a step means that only its code is compared.
        if (!s.msg.empty()) {
            EXPECT_EQ(a.msg(), s.msg) << s.path << " " << s.body.dump();
        }
    }
    (void)t;
    (void)token;
}

TEST_F(SysHttp, UserOperations) {
    const std::string id = createUser("frank", json::array({"1"}));
    // The order matters, since the checks after the run read the state these steps leave. Unknown
    // IDs are treated differently by route: update and get answer "record not found", while delete
    // and reset-password answer "1". A password is required to create a user but not to edit one.
    const std::vector<Step> steps = {
        {"POST", "sys/user/assign-set", {{"username", "g"}}, "0", "用户密码不能为空"},
        {"POST", "sys/user/assign-set", {{"username", "frank"}, {"password", "x"}}, "0", "用户名已存在"},
        {"POST", "sys/user/assign-set", {{"password", "x"}}, "0", "username 是必填项"},
        {"POST", "sys/user/assign-set", {{"id", 5}, {"username", "x"}}, "0", "创建用户参数解析失败"},
        {"POST", "sys/user/assign-set", {{"id", "999"}, {"username", "ghost"}, {"roleIds", {"1"}}}, "0", "record not found"},
        {"POST", "sys/user/assign-set", {{"id", id}, {"username", "frank"}, {"nickName", "F"}}, "1", "操作成功"},
        {"POST", "sys/user/update", {{"nickName", "x"}}, "0", "ID 是必填项"},
        // null is not "no ID": IDs are quoted texts.
        {"POST", "sys/user/update", {{"id", nullptr}, {"nickName", "x"}}, "0", "用户信息参数解析失败"},
        {"POST", "sys/user/delete", {{"ids", {nullptr}}}, "0", "删除用户参数解析失败"},
        {"POST", "sys/user/update", {{"id", "999"}, {"status", 2}}, "0", "record not found"},
        {"POST", "sys/user/update", {{"id", id}, {"status", 3}}, "1", ""},
        // Flags and codes are unsigned numbers.
        {"POST", "sys/user/update", {{"id", id}, {"sex", -1}}, "0", "用户信息参数解析失败"},
        {"POST", "sys/user/page", {{"sex", -1}}, "0", "用户分页参数解析失败"},
        {"POST", "sys/user/list", {{"status", "-2"}}, "0", "用户列表参数解析失败"},
        {"POST", "sys/user/reset-password", {{"ids", json::array()}, {"password", "x"}}, "0", "ids 是必填项"},
        {"POST", "sys/user/reset-password", {{"ids", {"424242"}}, {"password", "x"}}, "1", ""},
        {"POST", "sys/user/assign-roles", {{"userIds", {id}}}, "0", "roleIds 是必填项"},
        {"POST", "sys/user/assign-roles", {{"userIds", {id}}, {"roleIds", nullptr}}, "0", "roleIds 是必填项"},
        {"POST", "sys/user/assign-roles", {{"userIds", {id}}, {"roleIds", {"1"}}}, "1", ""},
        {"POST", "sys/user/assign-roles", {{"userIds", {id}}, {"roleIds", {"1"}}}, "1", ""},
        {"POST", "sys/user/assign-roles", {{"userIds", {id}}, {"roleIds", json::array()}}, "0", ""},
        {"GET", "sys/user/get?id=abc", nullptr, "0", "参数ID解析失败"},
        {"GET", "sys/user/get?id=31337", nullptr, "0", "record not found"},
        {"POST", "sys/user/list", {{"status", 2}}, "0", "用户列表参数解析失败"},
        {"POST", "sys/user/list", {{"status", "2"}}, "1", ""},
        // A body must be a JSON object, whatever its route reads.
        {"POST", "sys/user/list", json::array(), "0", "用户列表参数解析失败"},
        {"POST", "sys/user/page", "x", "0", "用户分页参数解析失败"},
        {"POST", "sys/user/page", {{"page", 0}, {"pageSize", -5}}, "1", ""},
        {"POST", "sys/user/delete", {{"ids", {"31337"}}}, "1", ""},
    };
    // GET steps carry their input in the path, so their nullptr body is not sent.
    runSteps(this, steps, admin_, [&](const Step& s) {
        return s.method == "GET" ? call("GET", s.path, "", admin_) : post(s.path, s.body, admin_);
    });
    const auto got = call("GET", "sys/user/get?id=" + id, "", admin_).body["data"];
    // Set by the assign-set edit; the update steps that tried to change nickName to "x" were
    // refused and must not have touched it.
    EXPECT_EQ(got["nickName"], "F");
    // The step with status 3 was answered with "1", yet the stored status is still 1: an unknown
    // status is passed over, not refused.
    EXPECT_EQ(got["status"], 1);
    // The edit above replaced the links with none; assign-roles then stored
    // the same pair twice.
    EXPECT_EQ(got["roleIds"], json::array({"1", "1"}));
    EXPECT_FALSE(got.contains("password"));
    const auto page = post("sys/user/page", {{"page", 0}, {"pageSize", -5}}, admin_).body["data"];
    // Page 0 becomes 1 and page size -5 becomes 10; out-of-range paging values are replaced, not
    // refused.
    EXPECT_EQ(page["page"], 1);
    EXPECT_EQ(page["pageSize"], 10);
    // The two are admin and frank, so none of the refused assign-set steps left a row behind.
    EXPECT_EQ(page["total"], 2);
    // Pages whose offset passes 64 bits are past the end, not the first rows again.
    for (const json& bounds : {json{{"page", INT64_MAX}, {"pageSize", 2}}, json{{"page", 3037000501}, {"pageSize", 3037000501}}}) {
        // Taking the offset as (page - 1) * pageSize, the first pair gives 2^64 - 4, which would
        // wrap to -4. The second gives 3037000500 * 3037000501 = 9223372040037250500, just above
        // the 64-bit maximum of 9223372036854775807.
        const auto far = post("sys/user/page", bounds, admin_).body["data"];
        EXPECT_EQ(far["records"], json::array()) << bounds.dump();
        EXPECT_EQ(far["total"], 2);
    }
    // Bodies are decoded by their content type: a form's `ids` is the list.
    const std::string doomed = createUser("doomed", json::array({"1"}));
    for (const auto& [type, body] : std::vector<std::pair<std::string, std::string>>{
             {"application/x-www-form-urlencoded", "ids=" + doomed},
             {"text/plain", "ids=1"}}) {
        // Sent directly because this request needs its own Content-Type, which call() offers no
        // way to set.
        const auto r = test::request(port_, "POST", "/v1/sys/user/delete", body,
                                     {{"Content-Type", type}, {"accessToken", admin_}});
        const auto a = json::parse(r.body);
        EXPECT_EQ(a["code"], type == "text/plain" ? "0" : "1") << type << " " << r.body;
    }
    // Needed because delete also answers "1" for IDs that do not exist; only this lookup proves
    // that the form's value reached the route as an ID.
    EXPECT_EQ(call("GET", "sys/user/get?id=" + doomed, "", admin_).code(), "0");
    // Renamed through update, the password still signs in.
    EXPECT_EQ(post("sys/user/update", {{"id", id}, {"username", "frank2"}}, admin_).code(), "1");
    // The password is still the one createUser() derived from the first name. Neither the rename
    // nor the earlier edit without a password replaced it.
    EXPECT_EQ(signIn("frank2", "Pw-frank").code(), "1");
}

TEST_F(SysHttp, RoleOperations) {
    const std::string id = createRole("ops", json::array({"10003"}));
    // The update that stores status 2 and sort 9 has to come before the resource-set that sends
    // neither, as the checks below compare what that edit resets with what it keeps.
    const std::vector<Step> steps = {
        {"POST", "sys/role/resource-set", {{"name", "ops"}, {"alias", "o"}}, "0", "角色名称已存在"},
        {"POST", "sys/role/resource-set", {{"name", "x"}}, "0", "alias 是必填项"},
        {"POST", "sys/role/resource-set", {{"id", "777"}, {"name", "x"}, {"alias", "y"}, {"resourceIds", {"10003"}}}, "0",
         "record not found"},
        {"POST", "sys/role/update", {{"id", id}, {"status", 2}, {"sort", 9}}, "1", ""},
        {"POST", "sys/role/update", {{"id", "777"}, {"status", 2}}, "0", "record not found"},
        {"POST", "sys/role/update", json::object(), "0", "ID 是必填项"},
        {"POST", "sys/role/update", {{"id", id}, {"status", -1}}, "0", "角色信息参数解析失败"},
        {"POST", "sys/role/resource-set", {{"id", id}, {"name", "ops"}, {"alias", "o2"}, {"resourceIds", json::array()}},
         "1", ""},
        {"GET", "sys/role/get?id=", nullptr, "0", "参数ID解析失败"},
        {"POST", "sys/role/list", {{"name", 1}}, "0", "角色列表参数解析失败"},
        {"POST", "sys/role/page", {{"status", "x"}}, "0", "角色分页参数解析失败"},
        {"POST", "sys/role/delete", {{"ids", {"777"}}}, "1", ""},
    };
    runSteps(this, steps, admin_, [&](const Step& s) {
        return s.method == "GET" ? call("GET", s.path, "", admin_) : post(s.path, s.body, admin_);
    });
    const auto got = call("GET", "sys/role/get?id=" + id, "", admin_).body["data"];
    EXPECT_EQ(got["status"], 1);  // resource-set without status enables
    EXPECT_EQ(got["sort"], 9);    // and sort 0 keeps the stored one
    EXPECT_EQ(got["alias"], "o2");
    // An empty menu list is accepted for a role and removes the link to 10003 that it was created
    // with.
    EXPECT_EQ(got["resourceIds"], json::array());
    // The delete of 777 among the steps answered "1" although no such role exists.
    EXPECT_EQ(call("GET", "sys/role/get?id=777", "", admin_).msg(), "record not found");
}

TEST_F(SysHttp, MenuOperations) {
    // The two refused deletes protect menus still in use: 10010 has child menus and 10015 is
    // linked to a role. Both creates that succeed put their menu under 10010.
    const std::vector<Step> steps = {
        {"POST", "sys/resource/create", {{"pid", "10010"}, {"title", "Extra"}, {"type", 1}}, "0", "path 是必填项"},
        {"POST", "sys/resource/create", {{"pid", "10010"}, {"title", "E"}, {"type", -1}, {"path", "/e"}}, "0",
         "创建资源参数解析失败"},
        // A create body's base-record keys are not read, even malformed ones.
        {"POST", "sys/resource/create", {{"pid", "10010"}, {"title", "E"}, {"type", 1}, {"path", "/e"}, {"id", 5}}, "1",
         ""},
        {"POST", "sys/resource/create", {{"pid", "10010"}, {"title", "Extra"}, {"type", 1}, {"path", "/x"}, {"status", 7}},
         "1", ""},
        {"POST", "sys/resource/delete", {{"ids", {"10010"}}}, "0", "存在子菜单不允许删除"},
        {"POST", "sys/resource/delete", {{"ids", {"10015"}}}, "0", "存在角色关联菜单不允许删除"},
        {"POST", "sys/resource/update", {{"id", "4242"}, {"title", "t"}}, "0", "record not found"},
        {"POST", "sys/resource/update", {{"id", "10015"}, {"hidden", true}}, "1", ""},
        {"POST", "sys/resource/update", {{"id", "10015"}, {"hidden", false}}, "1", ""},
        {"GET", "sys/resource/get?id=4242", nullptr, "0", "record not found"},
        {"POST", "sys/resource/list-tree", {{"title", 5}}, "0", "资源树列表参数解析失败"},
        {"POST", "sys/resource-api/create", {{"resourceId", "10015"}, {"url", "/v1/x"}}, "0", "method 是必填项"},
        {"POST", "sys/resource-api/update", {{"id", "4242"}, {"url", "/y"}}, "0", "record not found"},
        {"POST", "sys/resource-api/list", json::object(), "1", ""},
    };
    runSteps(this, steps, admin_, [&](const Step& s) {
        return s.method == "GET" ? call("GET", s.path, "", admin_) : post(s.path, s.body, admin_);
    });
    // The steps set hidden to true and then to false, and both were answered with "1". The value
    // stays true because this update does not write a false.
    EXPECT_EQ(call("GET", "sys/resource/get?id=10015", "", admin_).body["data"]["hidden"], true);
    const auto api = post("sys/resource-api/create", {{"resourceId", "10015"}, {"url", "/v1/x"}, {"method", "POST"}}, admin_);
    // An ASSERT, since the next request sends this value back as the ID and IDs have to be quoted
    // texts.
    ASSERT_TRUE(api.body["data"].is_string());
    EXPECT_EQ(post("sys/resource-api/update", {{"id", api.body["data"]}, {"url", "/v1/y"}}, admin_).code(), "1");
    // The update sent only id and url. Finding the entry under 10015 shows that its link to the
    // menu was kept.
    EXPECT_EQ(post("sys/resource-api/list", {{"resourceId", "10015"}}, admin_).body["data"][0]["url"], "/v1/y");
    // Without a resourceId the list is empty; it does not fall back to returning the entries of
    // every menu.
    EXPECT_EQ(post("sys/resource-api/list", json::object(), admin_).body["data"], json::array());
    const auto tree = post("sys/resource/list-tree", json::object(), admin_).body["data"];
    // size() counts the top level only, so the menus created under 10010 do not add to the four.
    EXPECT_EQ(tree.size(), 4u);
    const auto menu = post("sys/resource/list-menu", json::object(), admin_).body["data"];
    EXPECT_EQ(menu["menus"].size(), 4u);
    EXPECT_EQ(menu["permissions"], json::array());
}

}  // namespace
}  // namespace dv::sys
