// Every answer of the system administration's services, as an answer's data
// carries it, compared with the golden files on each database. Values that
// differ from run to run (tokens, keys, times) are replaced; their members stay.
#include <cstdlib>
#include <set>

#include "app/sys/service/login_crypto.h"
#include "app/sys/service/resource_service.h"
#include "app/sys/service/role_service.h"
#include "app/sys/service/seed.h"
#include "app/sys/service/user_service.h"
#include "app/sys/service/web_service.h"
#include "config/config.h"
#include "core/api/execute.h"
#include "support/golden.h"
#include "sys_fixture.h"

namespace dv::sys {
namespace {

// Replaces run-dependent values by name at any depth and keeps each key, so a member that is added
// or lost still shows against the golden file. An empty string under such a key stays empty: the
// API-key sign-in's empty refreshToken can be told from an issued one.
nlohmann::ordered_json masked(nlohmann::ordered_json j) {
    static const std::set<std::string> varying = {"token",     "refreshToken", "base64Image", "uuid",     "publicKey",
                                                  "expiresAt", "createdAt",    "updatedAt",   "loginTime", "pwdTime"};
    if (j.is_array()) {
        // Elements carry no key of their own, so plain values in an array pass through unchanged;
        // only objects below them can have a value replaced.
        for (auto& v : j) v = masked(v);
    } else if (j.is_object()) {
        for (auto& [k, v] : j.items()) {
            if (!varying.contains(k)) v = masked(v);
            else if (v.is_string() && !v.get_ref<const std::string&>().empty()) v = "<varies>";
            else if (v.is_number()) v = 1;
        }
    }
    return j;
}

template <class R>
nlohmann::ordered_json answer(R&& r) {
    return masked(api::detail::toJson(std::forward<R>(r)));
}

class SysAnswers : public testing::SysDbTest {
protected:
    void SetUp() override {
        SysDbTest::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so this one
        // must stop itself before it uses db_.
        if (IsSkipped() || HasFatalFailure()) return;
        ::setenv("DORVEX_ADMIN_PASSWORD", "Admin-Pw1", 1);
        ::setenv(kTestCaptchaAnswerEnv, "AbCd", 1);
        auto c = std::make_shared<config::Server>();
        c->jwt.signingKey = "test-signing-key";
        c->jwt.expiresTime = 30;
        config::publish(c);
        // Runs after the environment is set, because the administrator's password is taken from it
        // when no setup account is given.
        seedSystem(*db_, std::nullopt);
    }
    void TearDown() override {
        // The hook is global and would otherwise outlast the test that installed it.
        setApiKeyAuthenticator(nullptr);
        ::unsetenv("DORVEX_ADMIN_PASSWORD");
        ::unsetenv(kTestCaptchaAnswerEnv);
        SysDbTest::TearDown();
    }
    ClientInfo client_{"127.0.0.1", "golden-agent"};
};

TEST_P(SysAnswers, MembersMatchTheGoldenFiles) {
    const Caller admin{1, "admin"};
    UserAssignSetParams u;
    u.username = "erin";
    u.password = "pw-erin";
    u.nickName = "Erin";
    // The seed makes role 1 alone; no row exists for role 7.
    u.roleIds = {1, 7};
    userService().AssignSet(admin, u);
    const int64_t erin = userService().GetByUsername("erin").ID;
    setApiKeyAuthenticator([](const std::string&, const std::string&) { return ApiKeyIdentity{77, "ci-key"}; });

    test::expectGoldenCases(__FILE__, {
        {"captcha.json", [] { return answer(webService().Captcha()); }},
        {"public_key.json", [] { return answer(webService().PublicKey()); }},
        {"login.json",
         [&] {
             // One answer supplies both the uuid and the public key, since the uuid must point to
             // the private half that decrypts the two values.
             const PublicKeyResp key = webService().PublicKey();
             LoginParams p;
             p.captchaToken = webService().Captcha().token;
             p.captchaCode = "abcd";
             p.uuid = key.uuid;
             p.username = encryptLoginValue(key.publicKey, "admin");
             p.password = encryptLoginValue(key.publicKey, "Admin-Pw1");
             return answer(webService().Login(p, client_));
         }},
        // The API-key sign-in: no refresh token, an expiry.
        {"login_api_token.json",
         [&] {
             // This code is upper case and the form above uses lower case; both match AbCd, as the
             // captcha ignores case.
             TokenAuthorizationParams p{"sk-test", webService().Captcha().token, "ABCD"};
             return answer(webService().AuthorizeToken(p, client_));
         }},
        {"user.json",
         [&] {
             auto j = answer(userService().GetUserRespById(erin));
             // The id is given at insertion and differs by run. It is replaced here and not in
             // masked(), because the ids in the other answers are fixed and must be compared.
             j["id"] = "<new user>";
             return j;
         }},
        {"role.json", [] { return answer(roleService().GetRoleRespById(1)); }},
        {"resource_tree.json", [] { return answer(resourceService().ListTree({})); }},
        {"resource_tree_empty.json", [] { return answer(resourceService().ListTree({"用户"})); }},
        {"menus.json", [] { return answer(resourceService().ListMenu(1)); }},
        // A user that no role grants an entry.
        {"menus_none.json",
         [] {
             // roleIds stays empty, so the user has no role through which a menu entry could reach
             // it.
             UserAssignSetParams p;
             p.username = "nobody";
             p.password = "pw-nobody";
             userService().AssignSet(Caller{1, "admin"}, p);
             return answer(resourceService().ListMenu(userService().GetByUsername("nobody").ID));
         }},
    });
}

DV_ALL_DATABASES(SysAnswers);

}  // namespace
}  // namespace dv::sys
