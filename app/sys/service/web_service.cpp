/*
 * Signs callers in and renews their tokens. Captcha and PublicKey each leave a short-lived secret
 * in a cache and give the client an id for it; Login takes both back, checks the password, signs
 * an access and a refresh token and records a session. RefreshToken continues that session under
 * the same sid, while AuthorizeToken trades a gateway API key for a single access token and
 * records no session here. The caches and the installed key authenticator are shared by the whole
 * process.
 */
#include "app/sys/service/web_service.h"

#include <cstdlib>
#include <mutex>

#include "app/sys/service/common.h"
#include "app/sys/service/login_crypto.h"
#include "app/sys/service/password.h"
#include "app/sys/service/user_service.h"
#include "config/config.h"
#include "core/error.h"
#include "core/log.h"
#include "middleware/jwt.h"
#include "toolkit/captcha/captcha.h"
#include "toolkit/ttl_cache.h"

namespace dv::sys {

namespace {

constexpr const char* kInvalidCredentials = "invalid username or password";
constexpr size_t kCacheCapacity = 20000;

struct Caches {
    TtlCache<std::string> captcha{std::chrono::seconds(60), kCacheCapacity};
    TtlCache<std::string> loginKeys{std::chrono::seconds(300), kCacheCapacity};
};

Caches& caches() {
    static Caches c;
    return c;
}

// Guards apiKeyAuth, which may be replaced while sign-ins are running.
std::mutex authMu;
ApiKeyAuthenticator apiKeyAuth;

// The test seam: when set, every captcha's answer is this text.
std::string testCaptchaAnswer() {
    const char* v = std::getenv(kTestCaptchaAnswerEnv);
    return v == nullptr ? "" : v;
}

bool equalFold(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // The casts matter: std::tolower is undefined for a negative char, which a non-ASCII byte
        // can be.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// An answer is good for one check: a wrong guess cannot be followed by
// another against the same image.
void verifyCaptcha(const std::string& token, const std::string& code) {
    const auto text = caches().captcha.take("captcha:" + token);
    // An unknown token, an expired one and a wrong answer all get the same message.
    if (!text || !equalFold(*text, code)) throw Error("captcha is incorrect");
}

struct Credentials {
    std::string username, password;
};

Credentials loginDecrypt(const LoginParams& p) {
    if (p.uuid.empty()) throw Error("failed to parse login private key");
    // The key is taken out of the cache as a captcha answer is, so each attempt needs a new
    // PublicKey call, even after a failed decryption.
    const auto key = caches().loginKeys.take(p.uuid);
    if (!key) throw Error("login key expired; refresh and try again");
    Credentials c;
    try {
        c.username = decryptLoginValue(*key, p.username);
        c.password = decryptLoginValue(*key, p.password);
    } catch (const std::exception&) {
        throw Error("failed to decrypt login parameters");
    }
    return c;
}

int64_t nowSeconds() { return nowMilli() / 1000; }

LoginResp loginResp(const User& u, const std::string& token, const std::string& refresh, const char* type,
                    int64_t expiresAt) {
    return {u, token, refresh, type, expiresAt};
}

struct Tokens {
    std::string access, refresh;
};

// Signs both tokens for one session. expiresTime() is in minutes and the refresh token lasts five
// minutes longer: with 30, the access token expires after 1800 s and the refresh token after 2100
// s.
Tokens tokenNext(const User& u, const std::string& sid) {
    const auto jwt = middleware::NewJWT();
    const int64_t now = nowSeconds(), e = jwt.expiresTime();
    middleware::TokenClaims c;
    c.sid = sid;
    c.id = u.ID;
    c.username = u.Username;
    c.nickName = u.NickName;
    c.loginType = middleware::kLoginAccount;
    c.exp = now + e * 60;
    c.iat = now;
    middleware::RefreshTokenClaims r;
    r.sid = sid;
    r.id = u.ID;
    r.loginType = middleware::kLoginAccount;
    r.exp = now + (e + 5) * 60;
    r.iat = now;
    // Both tokens are attempted even if the first fails, so that one log entry holds both reasons,
    // joined by "; ". The caller sees only the general message.
    std::string errors;
    Tokens t;
    try {
        t.access = jwt.createToken(c);
    } catch (const std::exception& ex) {
        errors = ex.what();
    }
    try {
        t.refresh = jwt.createRefreshToken(r);
    } catch (const std::exception& ex) {
        errors += errors.empty() ? ex.what() : std::string("; ") + ex.what();
    }
    if (!errors.empty()) {
        log::error("failed to create login session", {{"errors", errors}});
        throw Error("failed to create login session");
    }
    return t;
}

// A fixed hash checked for unknown names, so that both refusals take as long.
const std::string& dummyHash() {
    static const std::string h = hashPassword("dorvex-no-such-user");
    return h;
}

}  // namespace

void setApiKeyAuthenticator(ApiKeyAuthenticator authenticate) {
    std::lock_guard lock(authMu);
    apiKeyAuth = std::move(authenticate);
}

void initWebService() {
    caches();
    // An empty key is only reported here; start-up goes on.
    if (config::get()->jwt.signingKey.empty()) {
        log::warn("jwt signing-key is empty: sign-in is refused until it is set");
    }
    if (!testCaptchaAnswer().empty()) {
        log::warn("test seam on: every captcha accepts the answer from " + std::string(kTestCaptchaAnswerEnv) +
                  "; never set it in production");
    }
}

CaptchaResp WebService::Captcha() {
    captcha::Options o;
    o.length = 4;
    o.width = 160;
    o.height = 50;
    o.curve = 2;
    captcha::Data d;
    try {
        d = captcha::New(o);
    } catch (const std::exception& e) {
        log::error("captcha generate failed", {{"error", std::string(e.what())}});
        throw Error("captcha generation failed");
    }
    const std::string token = newUuid();
    const std::string seam = testCaptchaAnswer();
    // The prefix belongs to the cache key only: the client gets the bare token, and verifyCaptcha
    // adds the prefix again.
    caches().captcha.put("captcha:" + token, seam.empty() ? d.text : seam);
    std::string image;
    try {
        image = d.encodeB64string();
    } catch (const std::exception& e) {
        log::error("captcha generate failed", {{"error", std::string(e.what())}});
        throw Error("captcha generation failed");
    }
    return {token, image};
}

PublicKeyResp WebService::PublicKey() {
    LoginKeyPair pair;
    try {
        pair = generateLoginKeyPair();
    } catch (const std::exception&) {
        throw Error("failed to generate login public key");
    }
    std::string id = newUuid();
    // The client has to send the id back without dashes, since loginDecrypt looks it up exactly as
    // received.
    std::erase(id, '-');
    caches().loginKeys.put(id, pair.privateKeyDer);
    return {id, pair.publicKeyBase64};
}

LoginResp WebService::Login(const LoginParams& p, const ClientInfo& client) {
    // The captcha comes first, so a wrong answer ends the attempt before the login key is taken or
    // the password is hashed.
    verifyCaptcha(p.captchaToken, p.captchaCode);
    const Credentials cred = loginDecrypt(p);
    User u;
    try {
        u = userService().GetByUsername(cred.username);
    } catch (const std::exception&) {
        // The result is ignored; the call only spends the time of a real check. A failed user
        // query lands here too and gets the same refusal.
        verifyPassword(dummyHash(), cred.password, cred.username);
        throw Error(kInvalidCredentials);
    }
    const PasswordCheck check = verifyPassword(u.Password, cred.password, u.Username);
    // A user whose status is not 1 gets the same answer as a wrong password, and only after the
    // password has been checked.
    if (!check.ok || u.Status != 1) throw Error(kInvalidCredentials);
    if (check.rehash) {
        seam.at("rehash");
        try {
            // Passes the digest read above as the expected old value, so a password reset made in
            // the meantime is not overwritten. A failure here is only logged, and the sign-in goes
            // on with the old digest.
            userService().StorePasswordHash(u.ID, u.Password, hashPassword(cred.password));
        } catch (const std::exception& e) {
            log::warn("password re-hash failed", {{"error", std::string(e.what())}});
        }
    }
    const std::string sid = newUuid();
    // Signed before the session is stored, so a signing failure leaves no session row behind.
    const Tokens t = tokenNext(u, sid);
    userService().CreateSession(client.userAgent, client.ip, u.ID, u.Username, sid);
    // The digest must not leave with the response.
    u.Password.clear();
    return loginResp(u, t.access, t.refresh, middleware::kLoginAccount, 0);
}

LoginResp WebService::AuthorizeToken(const TokenAuthorizationParams& p, const ClientInfo& client) {
    verifyCaptcha(p.captchaToken, p.captchaCode);
    ApiKeyAuthenticator auth;
    {
        std::lock_guard lock(authMu);
        // Copied under the lock and called outside it, so a slow key check holds up neither other
        // sign-ins nor setApiKeyAuthenticator.
        auth = apiKeyAuth;
    }
    if (!auth) throw Error("API Token authorization is not available");
    const ApiKeyIdentity key = auth(p.token, client.ip);
    // One clock reading serves both units: the claims count seconds (7 days is 604800) and the
    // response counts milliseconds (604800000), so both expiries name the same moment.
    const int64_t nowMs = nowMilli(), now = nowMs / 1000;
    middleware::TokenClaims c;
    c.sid = newUuid();
    c.id = key.id;
    c.username = key.name;
    c.nickName = key.name;
    c.loginType = middleware::kLoginApiToken;
    c.accessTokenId = key.id;
    c.exp = now + 7 * 24 * 3600;
    c.iat = now;
    std::string token;
    try {
        token = middleware::NewJWT().createToken(c);
    } catch (const std::exception& e) {
        log::error("failed to create login session", {{"errors", std::string(e.what())}});
        throw Error("failed to create login session");
    }
    // No user is read from the database: this one is filled from the key, so its ID is the key's.
    // The refresh token stays empty, as RefreshToken turns this login type away.
    User u;
    u.ID = key.id;
    u.Username = key.name;
    u.NickName = key.name;
    u.Status = 1;
    return loginResp(u, token, "", middleware::kLoginApiToken, nowMs + 7LL * 24 * 3600 * 1000);
}

LoginResp WebService::RefreshToken(const RefreshTokenParams& p, const ClientInfo& client) {
    middleware::RefreshTokenClaims claims;
    try {
        claims = middleware::NewJWT().parseRefreshToken(p.refreshToken);
    } catch (const std::exception&) {
        throw Error("illegal login");
    }
    if (claims.loginType == middleware::kLoginApiToken) throw Error("API Token authorization cannot be refreshed");
    // Throws when no stored session matches the user and sid (and the address, depending on
    // configuration); otherwise it updates the session's time, which keeps it from being cleaned
    // up as expired.
    userService().UpdateSession(claims.id, claims.sid, client.ip);
    User u;
    try {
        // Read afresh, so a user disabled since the last token is refused and a changed name
        // reaches the new claims. GetUserInfo has already cleared the digest.
        u = userService().GetUserInfo(claims.id);
    } catch (const std::exception&) {
        throw Error("illegal login");
    }
    if (u.Status != 1) throw Error("illegal login");
    // Keeps the old sid, so the new tokens still match the stored session row.
    const Tokens t = tokenNext(u, claims.sid);
    return loginResp(u, t.access, t.refresh, middleware::kLoginAccount, 0);
}

}  // namespace dv::sys
