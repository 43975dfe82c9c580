#pragma once
#include <cstdint>
#include <string>

namespace dv::middleware {

// Claims of an access token. `tokenType` is "access" here and "refresh" in
// a refresh token, so neither is accepted in the other's place.
struct TokenClaims {
    std::string sid;
    int64_t id = 0;
    std::string username;
    std::string nickName;
    std::string loginType;  // "account" or "api_token"
    int64_t accessTokenId = 0;
    std::string tokenType = "access";
    int64_t exp = 0;  // Unix seconds
    int64_t iat = 0;
};

struct RefreshTokenClaims {
    std::string sid;
    int64_t id = 0;
    std::string loginType;
    int64_t accessTokenId = 0;
    std::string tokenType = "refresh";
    int64_t exp = 0;
    int64_t iat = 0;
};

inline constexpr const char* kLoginAccount = "account";
inline constexpr const char* kLoginApiToken = "api_token";

// HS256 tokens under the live `jwt` configuration section.
class JWT {
public:
    JWT(std::string signingKey, int64_t expiresTime) : signingKey_(std::move(signingKey)), expiresTime_(expiresTime) {}

    const std::string& signingKey() const { return signingKey_; }
    int64_t expiresTime() const { return expiresTime_; }  // minutes

    // Throw dv::Error when the key is empty.
    std::string createToken(const TokenClaims& claims) const;
    std::string createRefreshToken(const RefreshTokenClaims& claims) const;
    // Throws dv::Error("authorization parsing failed") on any failure.
    TokenClaims parseToken(const std::string& token) const;
    // Throws dv::Error with the parser's reason (never shown to clients).
    RefreshTokenClaims parseRefreshToken(const std::string& token) const;

private:
    std::string signingKey_;
    int64_t expiresTime_;
};

// Built from the configuration as it stands now: a changed key takes effect
// at the next request.
JWT NewJWT();

}  // namespace dv::middleware
