/*
 * Tests the sign-in from the encrypted form to the tokens and the session row, then the refresh,
 * the clean-up of sessions and the sign-in by API key. Each test starts with a published
 * configuration and a seeded administrator; form() fetches a captcha and a key and builds one
 * attempt from them. Tokens are parsed back, so that their claims can be matched with the session
 * table and the session guard.
 */
#include <cstdlib>
#include <thread>

#include "app/sys/service/login_crypto.h"
#include "app/sys/service/seed.h"
#include "app/sys/service/session_guard.h"
#include "app/sys/service/user_service.h"
#include "app/sys/service/web_service.h"
#include "config/config.h"
#include "core/error.h"
#include "middleware/jwt.h"
#include "support/golden.h"
#include "support/let_in.h"
#include "sys_fixture.h"
#include "test_util.h"

namespace dv::sys {
namespace {

using test::errorOf;

class SignIn : public testing::SysDbTest {
protected:
    void SetUp() override {
        SysDbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ::setenv("DORVEX_ADMIN_PASSWORD", "Admin-Pw1", 1);
        ::setenv(kTestCaptchaAnswerEnv, "AbCd", 1);
        configure(30, false);
        seedSystem(*db_, std::nullopt);
    }
    void TearDown() override {
        ::unsetenv("DORVEX_ADMIN_PASSWORD");
        ::unsetenv(kTestCaptchaAnswerEnv);
        SysDbTest::TearDown();
    }
    // Publishes a whole new configuration, which later calls read; some tests call it again
    // mid-way to change the rules. The lifetime is in minutes.
    static void configure(int64_t expires, bool checkIp) {
        auto c = std::make_shared<config::Server>();
        c->jwt.signingKey = "test-signing-key";
        c->jwt.expiresTime = expires;
        c->jwt.checkIp = checkIp;
        config::publish(c);
    }
    // What the browser does: a captcha, a one-time key, both values encrypted.
    LoginParams form(const std::string& user, const std::string& pw, const std::string& code = "abcd") {
        LoginParams p;
        p.captchaToken = webService().Captcha().token;
        p.captchaCode = code;
        // One call supplies uuid and key together; values encrypted with the key of one call
        // cannot be opened under the uuid of another.
        const nlohmann::json key = webService().PublicKey();
        p.uuid = key["uuid"];
        p.username = encryptLoginValue(key["publicKey"].get<std::string>(), user);
        p.password = encryptLoginValue(key["publicKey"].get<std::string>(), pw);
        return p;
    }
    ClientInfo client_{"127.0.0.1", "test-agent"};
};

TEST_P(SignIn, AccountSignInIssuesTokensAndASession) {
    const nlohmann::json resp = webService().Login(form("admin", "Admin-Pw1"), client_);
    EXPECT_EQ(resp["loginType"], "account");
    EXPECT_FALSE(resp.contains("expiresAt"));
    EXPECT_EQ(resp["user"]["username"], "admin");
    EXPECT_FALSE(resp["user"].contains("password"));
    const auto claims = middleware::NewJWT().parseToken(resp["token"]);
    EXPECT_EQ(claims.id, 1);
    // Claims count in seconds: 30 minutes give 1800.
    EXPECT_EQ(claims.exp - claims.iat, 30 * 60);
    const auto refresh = middleware::NewJWT().parseRefreshToken(resp["refreshToken"]);
    // The refresh token outlives the access token by five minutes, 2100 seconds against 1800.
    EXPECT_EQ(refresh.exp - refresh.iat, 35 * 60);
    // Both tokens carry one sid, which also finds the session row below.
    EXPECT_EQ(refresh.sid, claims.sid);
    EXPECT_EQ(count("SELECT COUNT(*) FROM dv_user_session WHERE user_id = 1 AND sid = ? AND browser = 'test-agent' "
                    "AND ip = '127.0.0.1'",
                    claims.sid),
              1);
    EXPECT_TRUE(sessionGuard().accountActive(1, claims.sid));
}

TEST_P(SignIn, ClientTextsLongerThanTheirColumnsAreCutNotRefused) {
    // In-app web views send User-Agents past the column's 255 characters;
    // the cut falls between characters, never inside one.
    std::string agent(250, 'a');
    // Adds 150 characters of three bytes each, which makes 400 characters in 700 bytes.
    for (int i = 0; i < 150; ++i) agent += "\xE4\xB8\xAD";
    const nlohmann::json resp = webService().Login(form("admin", "Admin-Pw1"), {"127.0.0.1", agent});
    const auto claims = middleware::NewJWT().parseToken(resp["token"]);
    // The cut keeps 255 characters: 250 of one byte and 5 of three, so 265 bytes. A cut at 255
    // bytes would end inside the second of the long ones.
    EXPECT_EQ(count("SELECT COUNT(*) FROM dv_user_session WHERE sid = ? AND browser = ?", claims.sid,
                    agent.substr(0, 250 + 5 * 3)),
              1);
}

TEST_P(SignIn, Refusals) {
    // Unknown name, wrong password and disabled account answer alike.
    EXPECT_EQ(errorOf([&] { webService().Login(form("nobody", "Admin-Pw1"), client_); }), "invalid username or password");
    EXPECT_EQ(errorOf([&] { webService().Login(form("admin", "wrong"), client_); }), "invalid username or password");
    db_->exec("UPDATE dv_user SET status = 2 WHERE id = 1");
    EXPECT_EQ(errorOf([&] { webService().Login(form("admin", "Admin-Pw1"), client_); }), "invalid username or password");
    db_->exec("UPDATE dv_user SET status = 1 WHERE id = 1");

    // The password is right here, so the refusal comes from the captcha alone.
    EXPECT_EQ(errorOf([&] { webService().Login(form("admin", "Admin-Pw1", "zzzz"), client_); }), "captcha is incorrect");

    // The captcha answer and the one-time key are each good for one attempt.
    LoginParams p = form("admin", "Admin-Pw1");
    LoginParams again = p;
    EXPECT_NO_THROW(webService().Login(p, client_));
    // The captcha and the key are both spent by now, and the captcha's message shows that it is
    // checked first.
    EXPECT_EQ(errorOf([&] { webService().Login(again, client_); }), "captcha is incorrect");
    again.captchaToken = webService().Captcha().token;
    EXPECT_EQ(errorOf([&] { webService().Login(again, client_); }), "login key expired; refresh and try again");

    LoginParams noKey = form("admin", "Admin-Pw1");
    // An absent uuid is answered differently from a uuid whose key is used up.
    noKey.uuid.clear();
    EXPECT_EQ(errorOf([&] { webService().Login(noKey, client_); }), "failed to parse login private key");
    LoginParams garbled = form("admin", "Admin-Pw1");
    // The key is still found, but this text was not encrypted with it.
    garbled.password = "bm67UYTuQ8jjoBXf";
    EXPECT_EQ(errorOf([&] { webService().Login(garbled, client_); }), "failed to decrypt login parameters");
}

TEST_P(SignIn, LegacyDigestIsReplacedAtTheNextSignIn) {
    // md5(md5("123456") + md5("admin")[3..9]), as earlier versions stored it.
    db_->exec("UPDATE dv_user SET password = '319accce25e94dbc7cb2da14817a78a1' WHERE id = 1");
    EXPECT_NO_THROW(webService().Login(form("admin", "123456"), client_));
    const std::string stored = userService().GetByUsername("admin").Password;
    // The first sign-in had the plain password at hand and could store it in the new form; the
    // next one proves that form verifies.
    EXPECT_EQ(stored.rfind("$argon2id$", 0), 0u);
    EXPECT_NO_THROW(webService().Login(form("admin", "123456"), client_));
}

// A password reset answered while a sign-in with the old digest re-hashes
// it: the reset holds, as when the sign-in came first.
TEST_P(SignIn, AResetDuringTheRehashOfASignInHolds) {
    db_->exec("UPDATE dv_user SET password = '319accce25e94dbc7cb2da14817a78a1' WHERE id = 1");
    ResetPasswordParams reset;
    reset.ids = {1};
    reset.password = "New-Pw2";
    // A value no sign-in returns, so that the empty text expected below proves that the sign-in
    // ran and threw nothing.
    std::string signIn = "not answered";
    // The seam stops the first sign-in part-way, lets the reset in and then lets the sign-in go on
    // with the digest it read earlier.
    dv::test::holdAndLetIn(
        *db_, kind(), webService().seam, dv::test::LetIn::kFirstHoldsNothing,
        [&] { signIn = errorOf([&] { webService().Login(form("admin", "123456"), client_); }); },
        [&] { userService().ResetPassword(reset); });
    // The old password was still right when it was checked, so this sign-in succeeds.
    EXPECT_EQ(signIn, "");
    // If the sign-in stored its new hash over the reset, the old password would still be accepted
    // here.
    EXPECT_EQ(errorOf([&] { webService().Login(form("admin", "123456"), client_); }), "invalid username or password");
    EXPECT_NO_THROW(webService().Login(form("admin", "New-Pw2"), client_));
}

TEST_P(SignIn, RefreshKeepsTheSessionAndChecksTheAddress) {
    const nlohmann::json resp = webService().Login(form("admin", "Admin-Pw1"), client_);
    RefreshTokenParams r{resp["refreshToken"]};
    const nlohmann::json next = webService().RefreshToken(r, client_);
    EXPECT_EQ(middleware::NewJWT().parseToken(next["token"]).sid, middleware::NewJWT().parseToken(resp["token"]).sid);

    EXPECT_EQ(errorOf([&] { webService().RefreshToken(r, {"10.0.0.9", "x"}); }), "illegal login");
    configure(30, true);  // check-ip true turns the address comparison off
    EXPECT_NO_THROW(webService().RefreshToken(r, {"10.0.0.9", "x"}));

    // An access token is no refresh token.
    EXPECT_EQ(errorOf([&] { webService().RefreshToken({resp["token"]}, client_); }), "illegal login");

    // The refresh token itself is still valid, so the refusal that follows comes from the user's
    // status.
    db_->exec("UPDATE dv_user SET status = 2 WHERE id = 1");
    EXPECT_EQ(errorOf([&] { webService().RefreshToken(r, client_); }), "illegal login");
}

TEST_P(SignIn, SessionCleanUpEndsRefresh) {
    const nlohmann::json resp = webService().Login(form("admin", "Admin-Pw1"), client_);
    const auto sid = middleware::NewJWT().parseToken(resp["token"]).sid;
    userService().DeleteExpiredSession();  // fresh session stays
    EXPECT_EQ(count("SELECT COUNT(*) FROM dv_user_session"), 1);
    // st is in milliseconds. Moving it back by 31 minutes, 1860000, puts the session one minute
    // past the 30-minute lifetime.
    db_->exec("UPDATE dv_user_session SET st = st - 31 * 60000");
    userService().DeleteExpiredSession();
    EXPECT_EQ(count("SELECT COUNT(*) FROM dv_user_session"), 0);
    // The access token has not expired, yet without its session row it no longer counts as active.
    EXPECT_FALSE(sessionGuard().accountActive(1, sid));
    EXPECT_EQ(errorOf([&] { webService().RefreshToken({resp["refreshToken"]}, client_); }), "illegal login");
}

TEST_P(SignIn, ZeroLifetimeExpiresAccessAtOnce) {
    configure(0, false);
    const nlohmann::json resp = webService().Login(form("admin", "Admin-Pw1"), client_);
    EXPECT_THROW(middleware::NewJWT().parseToken(resp["token"]), std::exception);
    // The refresh token's extra minutes keep it valid even when the access lifetime is zero.
    EXPECT_NO_THROW(middleware::NewJWT().parseRefreshToken(resp["refreshToken"]));
}

TEST_P(SignIn, ApiKeySignInThroughTheGatewayHook) {
    setApiKeyAuthenticator(nullptr);  // an assembled application installs the gateway's
    TokenAuthorizationParams p{"sk-test", webService().Captcha().token, "ABCD"};
    EXPECT_EQ(errorOf([&] { webService().AuthorizeToken(p, client_); }), "API Token authorization is not available");
    setApiKeyAuthenticator([](const std::string& key, const std::string&) {
        if (key != "sk-test") throw Error("API Token is invalid or disabled");
        return ApiKeyIdentity{77, "ci-key"};
    });
    p.captchaToken = webService().Captcha().token;
    const nlohmann::json resp = webService().AuthorizeToken(p, client_);
    // TearDown does not reset the hook in this fixture, so the test does it before the next one
    // runs.
    setApiKeyAuthenticator(nullptr);
    EXPECT_EQ(resp["loginType"], "api_token");
    EXPECT_EQ(resp["refreshToken"], "");
    // The user is made from the key's identity: the id 77 as text, and the key's name for both
    // names.
    EXPECT_EQ(resp["user"], (nlohmann::json{{"id", "77"}, {"username", "ci-key"}, {"nickName", "ci-key"}, {"status", 1}}));
    // Seven days are 604800000 milliseconds; the check below allows five seconds for the time
    // between the sign-in and this line.
    const int64_t in7days = nowMilli() + 7LL * 24 * 3600 * 1000;
    EXPECT_NEAR(static_cast<double>(resp["expiresAt"].get<int64_t>()), static_cast<double>(in7days), 5000.0);
    const auto claims = middleware::NewJWT().parseToken(resp["token"]);
    EXPECT_EQ(claims.accessTokenId, 77);
    EXPECT_EQ(errorOf([&] { webService().RefreshToken({resp["token"]}, client_); }), "illegal login");
    // With no refresh token to serve, this sign-in writes no session row; the token names the
    // key's id instead.
    EXPECT_EQ(count("SELECT COUNT(*) FROM dv_user_session"), 0);
}

// The sign-in answers' bytes, on each database.
TEST_P(SignIn, AnswersMatchTheGoldenFiles) {
    setApiKeyAuthenticator([](const std::string&, const std::string&) { return ApiKeyIdentity{77, "ci-key"}; });
    test::expectGoldenCases(__FILE__, {
        {"captcha.json", [] { return testing::answer(webService().Captcha()); }},
        {"public_key.json", [] { return testing::answer(webService().PublicKey()); }},
        {"login.json", [&] { return testing::answer(webService().Login(form("admin", "Admin-Pw1"), client_)); }},
        // The API-key sign-in: no refresh token, an expiry.
        {"login_api_token.json",
         [&] {
             TokenAuthorizationParams p{"sk-test", webService().Captcha().token, "ABCD"};
             return testing::answer(webService().AuthorizeToken(p, client_));
         }},
    });
    setApiKeyAuthenticator(nullptr);
}

DV_ALL_DATABASES(SignIn);

}  // namespace
}  // namespace dv::sys
