/*
 * Checks how access and refresh tokens are signed, parsed and refused. b64url and forge build
 * tokens straight from OpenSSL, so a test can change one thing, such as the digest, key or expiry,
 * and keep the rest valid; decodePart turns a token's parts back into text. The round trip and the
 * key tests start from the claims of sample(). A refusal has to arrive as an Error.
 */
#include "middleware/jwt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>

#include "core/error.h"

namespace dv::middleware {
namespace {

int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string b64url(const std::string& in) {
    // Base64 writes 4 characters for every 3 bytes begun: 4 bytes give 4 * ((4 + 2) / 3) = 8.
    // EVP_EncodeBlock also writes a NUL, which lands on the string's own terminator, and returns
    // the length without it.
    std::string out(4 * ((in.size() + 2) / 3), '\0');
    out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                   reinterpret_cast<const unsigned char*>(in.data()),
                                                   static_cast<int>(in.size()))));
    while (!out.empty() && out.back() == '=') out.pop_back();
    // A JWT uses the URL alphabet, which differs from plain Base64 in these two characters, and
    // carries no padding, hence the loop above.
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

std::string decodePart(const std::string& token, int part) {
    size_t a = token.find('.'), b = token.find('.', a + 1);
    // Part 0 is the text before the first dot; another number gives the text between the first and
    // second.
    std::string p = part == 0 ? token.substr(0, a) : token.substr(a + 1, b - a - 1);
    for (char& c : p) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (p.size() % 4) p += '=';
    std::string out(p.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(p.data()),
                            static_cast<int>(p.size()));
    // EVP_DecodeBlock counts padding as zero bytes, so n is a multiple of 3: "YQ==" gives "a" and
    // two NULs, which the loop below drops. JSON text does not end in a NUL, so nothing real is
    // lost.
    out.resize(static_cast<size_t>(n));
    while (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
}

// A token signed by hand with any HMAC digest.
std::string forge(const std::string& alg, const EVP_MD* md, const std::string& claims, const std::string& key) {
    // The signature covers the encoded header and claims with the dot between them, not the JSON
    // beneath.
    std::string head = b64url(R"({"alg":")" + alg + R"(","typ":"JWT"})") + "." + b64url(claims);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(head.data()), head.size(),
         mac, &len);
    return head + "." + b64url(std::string(reinterpret_cast<char*>(mac), len));
}

TokenClaims sample() {
    TokenClaims c;
    c.sid = "5a1e3c2b-0000-4000-8000-000000000001";
    // Beyond 2^53, so a pass through a double could change it; the claims carry it as a quoted
    // string.
    c.id = 1937000000000000001;
    c.username = "admin";
    c.nickName = "Admin";
    c.loginType = kLoginAccount;
    c.exp = now() + 60;
    c.iat = now();
    return c;
}

TEST(Jwt, RoundTripKeepsClaimsInTheirOrder) {
    JWT jwt("k3y", 30);
    const std::string token = jwt.createToken(sample());
    EXPECT_EQ(decodePart(token, 0), R"({"alg":"HS256","typ":"JWT"})");
    const std::string body = decodePart(token, 1);
    // Only the start of the body is compared, up to "exp":, because the times after it change with
    // the clock.
    EXPECT_EQ(body.find(R"({"sid":"5a1e3c2b-0000-4000-8000-000000000001","id":"1937000000000000001","username":"admin",)"
                        R"("nickName":"Admin","loginType":"account","accessTokenId":"0","tokenType":"access","exp":)"),
              0u)
        << body;
    const TokenClaims back = jwt.parseToken(token);
    EXPECT_EQ(back.id, 1937000000000000001);
    EXPECT_EQ(back.username, "admin");
    EXPECT_EQ(back.nickName, "Admin");
    EXPECT_EQ(back.sid, sample().sid);
}

TEST(Jwt, RefusedTokens) {
    JWT jwt("k3y", 30);
    const std::string key = "k3y";
    // The id is pasted in as raw JSON, quotes included, which lets the "bare number id" row pass
    // an unquoted 7.
    auto claims = [](int64_t exp, const char* id = "\"7\"") {
        return std::string(R"({"sid":"s","id":)") + id +
               R"(,"username":"u","nickName":"n","loginType":"account","accessTokenId":"0","tokenType":"access","exp":)" +
               std::to_string(exp) + "}";
    };
    const int64_t later = now() + 60;
    // The "expired" row sets exp to the current second, so a token has to count as expired from
    // that second on, not one later.
    struct Case {
        const char* name;
        std::string token;
    } cases[] = {
        {"hs384", forge("HS384", EVP_sha384(), claims(later), key)},
        {"hs512", forge("HS512", EVP_sha512(), claims(later), key)},
        {"alg none", b64url(R"({"alg":"none","typ":"JWT"})") + "." + b64url(claims(later)) + "."},
        {"other key", forge("HS256", EVP_sha256(), claims(later), "other")},
        {"expired", forge("HS256", EVP_sha256(), claims(now()), key)},
        {"no exp", forge("HS256", EVP_sha256(), R"({"sid":"s","id":"7","tokenType":"access"})", key)},
        {"bare number id", forge("HS256", EVP_sha256(), claims(later, "7"), key)},
        {"refresh as access", jwt.createRefreshToken({"s", 7, kLoginAccount, 0, "refresh", later, now()})},
        {"two parts", "abc.def"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        try {
            jwt.parseToken(c.token);
            ADD_FAILURE() << c.name << " accepted";
        } catch (const Error& e) {
            // The text is the same for each row, so it does not tell which check refused the
            // token.
            EXPECT_STREQ(e.what(), "authorization parsing failed") << c.name;
        }
    }
    // The hand-made token itself is sound: the same form with HS256 passes.
    EXPECT_EQ(jwt.parseToken(forge("HS256", EVP_sha256(), claims(later), key)).id, 7);
}

TEST(Jwt, AccessTokenIsNoRefreshToken) {
    JWT jwt("k3y", 30);
    const std::string access = jwt.createToken(sample());
    // The key is the same, so the signature holds and the token's type has to be what refuses it.
    EXPECT_THROW(jwt.parseRefreshToken(access), Error);
    RefreshTokenClaims r{"s", 9, kLoginAccount, 0, "refresh", now() + 60, now()};
    EXPECT_EQ(jwt.parseRefreshToken(jwt.createRefreshToken(r)).id, 9);
}

TEST(Jwt, ChangedKeyRefusesEarlierTokens) {
    const std::string token = JWT("first", 30).createToken(sample());
    EXPECT_THROW(JWT("second", 30).parseToken(token), Error);
}

TEST(Jwt, EmptySigningKeyRefusesToSignOrVerify) {
    JWT jwt("", 30);
    EXPECT_THROW(jwt.createToken(sample()), Error);
    // Signed with the same empty key and far from expiry, so comparing signatures alone would not
    // refuse it.
    const std::string token = forge("HS256", EVP_sha256(), R"({"id":"1","tokenType":"access","exp":9999999999})", "");
    EXPECT_THROW(jwt.parseToken(token), Error);
}

}  // namespace
}  // namespace dv::middleware
