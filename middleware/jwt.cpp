/*
 * Writes and reads HS256 tokens of the form header.payload.signature, with separate claim sets for
 * access and refresh tokens. Creation builds an ordered JSON object and passes it to sign; parsing
 * runs verify first, and only then reads the claims, the token type and the expiry. Nothing is
 * kept between calls except the key inside the JWT object, which NewJWT takes from the current
 * configuration. A claim written by a create method has to be read back in the same form by its
 * parse method.
 */
#include "middleware/jwt.h"

#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/error.h"
#include "toolkit/base64.h"
#include "toolkit/crypto.h"

namespace dv::middleware {

namespace {

using ojson = nlohmann::ordered_json;

std::string base64url(std::string_view in) { return toolkit::base64RawUrlEncode(in); }

// Turns the decoder's exception into false, so that verify can report all three token parts alike.
// `out` is usable only after true.
bool unbase64url(std::string_view in, std::string& out) {
    try {
        out = toolkit::base64RawUrlDecode(in);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string hmacSha256(const std::string& key, std::string_view data) { return toolkit::hmacSha256(key, data); }

// Ids are written as strings because JSON readers that hold numbers as doubles lose digits above
// 2^53; idValue reads them back.
std::string idText(int64_t id) { return std::to_string(id); }

int64_t idValue(const ojson& v) {
    if (!v.is_string()) throw Error("id is not a decimal string");
    const auto& s = v.get_ref<const std::string&>();
    int64_t out = 0;
    const char* b = s.data();
    const char* e = b + s.size();
    // std::from_chars does not accept a leading plus, so one is skipped here: "+7" gives 7.
    if (b != e && *b == '+') ++b;
    auto [p, ec] = std::from_chars(b, e, out);
    // The whole string must be consumed: "12a" stops at 'a' and is refused, as are an empty string
    // and a value beyond 64 bits.
    if (b == e || ec != std::errc() || p != e) throw Error("id is not a decimal string");
    return out;
}

// A missing or null claim reads as "", while a value of another type throws.
std::string textValue(const ojson& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return "";
    if (!it->is_string()) throw Error(std::string(key) + " is not a string");
    return it->get<std::string>();
}

// Absent and null both give 0, which checkExpiry treats as expired. A fractional date loses its
// fraction: 1000.9 becomes 1000.
int64_t numericDate(const ojson& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return 0;
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
    throw Error(std::string(key) + " is not a number");
}

int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string sign(const std::string& key, const ojson& claims) {
    if (key.empty()) throw Error("jwt signing-key is not configured");
    // The signature covers the encoded text including the dot between the two parts, so verify can
    // check the received characters without building the JSON again.
    const std::string head = base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(claims.dump());
    return head + "." + base64url(hmacSha256(key, head));
}

// Checks form, algorithm, signature and expiry; returns the claims object.
ojson verify(const std::string& key, const std::string& token) {
    if (key.empty()) throw Error("jwt signing-key is not configured");
    const size_t a = token.find('.');
    // When the first dot is missing `b` becomes npos too, so one test covers none and one; the
    // second find refuses a third dot.
    const size_t b = a == std::string::npos ? a : token.find('.', a + 1);
    if (b == std::string::npos || token.find('.', b + 1) != std::string::npos) throw Error("token is malformed");
    std::string header, payload, sig;
    if (!unbase64url(std::string_view(token).substr(0, a), header) ||
        !unbase64url(std::string_view(token).substr(a + 1, b - a - 1), payload) ||
        !unbase64url(std::string_view(token).substr(b + 1), sig)) {
        throw Error("token is malformed");
    }
    // With exceptions switched off a parse failure yields a discarded value, which is not an
    // object and is caught by the next test.
    const ojson h = ojson::parse(header, nullptr, false);
    if (!h.is_object()) throw Error("token is malformed");
    auto alg = h.find("alg");
    // The algorithm is fixed here rather than taken from the token, so a header naming "none" or
    // another method is refused before any signature is computed.
    if (alg == h.end() || !alg->is_string() || *alg != "HS256") throw Error("unexpected signing method");
    // Takes everything before the second dot, the same text that sign passed to the HMAC.
    const std::string expected = hmacSha256(key, std::string_view(token).substr(0, b));
    if (!toolkit::constantTimeEqual(sig, expected)) {
        throw Error("signature is invalid");
    }
    // The payload is parsed only after the signature has matched.
    ojson claims = ojson::parse(payload, nullptr, false);
    if (!claims.is_object()) throw Error("token claims are unreadable");
    return claims;
}

void checkExpiry(int64_t exp) {
    // Valid only while now is before exp; no leeway. A token without exp
    // never expires by the standard, but this system always sets one.
    if (exp == 0 || nowSeconds() >= exp) throw Error("token is expired");
}

}  // namespace

// The token type is written as a literal, so whatever c.tokenType holds has no effect. Zero dates
// are left out, and a token without exp is then refused by parseToken.
std::string JWT::createToken(const TokenClaims& c) const {
    ojson j;
    j["sid"] = c.sid;
    j["id"] = idText(c.id);
    j["username"] = c.username;
    j["nickName"] = c.nickName;
    j["loginType"] = c.loginType;
    j["accessTokenId"] = idText(c.accessTokenId);
    j["tokenType"] = "access";
    if (c.exp != 0) j["exp"] = c.exp;
    if (c.iat != 0) j["iat"] = c.iat;
    return sign(signingKey_, j);
}

// Carries no user name or nickname, unlike the access token.
std::string JWT::createRefreshToken(const RefreshTokenClaims& c) const {
    ojson j;
    j["sid"] = c.sid;
    j["id"] = idText(c.id);
    j["loginType"] = c.loginType;
    j["accessTokenId"] = idText(c.accessTokenId);
    j["tokenType"] = "refresh";
    if (c.exp != 0) j["exp"] = c.exp;
    if (c.iat != 0) j["iat"] = c.iat;
    return sign(signingKey_, j);
}

TokenClaims JWT::parseToken(const std::string& token) const {
    try {
        const ojson j = verify(signingKey_, token);
        TokenClaims c;
        c.sid = textValue(j, "sid");
        // A missing id becomes a null value, which idValue refuses, so unlike the text claims an
        // id has no default.
        c.id = idValue(j.value("id", ojson()));
        c.username = textValue(j, "username");
        c.nickName = textValue(j, "nickName");
        c.loginType = textValue(j, "loginType");
        c.accessTokenId = idValue(j.value("accessTokenId", ojson()));
        c.tokenType = textValue(j, "tokenType");
        c.exp = numericDate(j, "exp");
        c.iat = numericDate(j, "iat");
        // Both kinds are signed with the same key, so this claim alone keeps a refresh token from
        // passing as an access token.
        if (c.tokenType != "access") throw Error("not an access token");
        checkExpiry(c.exp);
        return c;
    } catch (const std::exception&) {
        // Every cause ends in one message, so callers cannot tell an expired token from a forged
        // one.
        throw Error("authorization parsing failed");
    }
}

RefreshTokenClaims JWT::parseRefreshToken(const std::string& token) const {
    const ojson j = verify(signingKey_, token);
    RefreshTokenClaims c;
    try {
        c.sid = textValue(j, "sid");
        c.id = idValue(j.value("id", ojson()));
        c.loginType = textValue(j, "loginType");
        c.accessTokenId = idValue(j.value("accessTokenId", ojson()));
        c.tokenType = textValue(j, "tokenType");
        c.exp = numericDate(j, "exp");
        c.iat = numericDate(j, "iat");
    } catch (const nlohmann::json::exception&) {
        // Only JSON errors are reworded; the Error thrown by idValue, textValue or numericDate
        // keeps its own text.
        throw Error("token claims are unreadable");
    }
    if (c.tokenType != "refresh") throw Error("not a refresh token");
    checkExpiry(c.exp);
    return c;
}

JWT NewJWT() {
    // Holds the configuration while both values are copied out, so the JWT does not depend on it
    // afterwards.
    const auto cfg = config::get();
    return JWT(cfg->jwt.signingKey, cfg->jwt.expiresTime);
}

}  // namespace dv::middleware
