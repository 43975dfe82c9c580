#pragma once
// Gateway API key texts: making them, the lookup candidates of a presented
// text, and the checks of a matched key.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dv::ai {

inline constexpr std::string_view kGatewayTokenPrefix = "sk-";
inline constexpr size_t kGatewayTokenLength = 46;

inline constexpr const char* kTokenRequired = "API Token is required";
inline constexpr const char* kTokenInvalid = "API Token is invalid or disabled";
inline constexpr const char* kTokenExpired = "API Token has expired";
inline constexpr const char* kTokenIPRefused = "当前 IP 不允许使用此 API 密钥";
inline constexpr const char* kTokenBlank = "API Token 不能为空";
inline constexpr const char* kVaultKeyRequired = "DORVEX_AI_ENCRYPTION_KEY is required";

// "sk-" and the unpadded URL-safe Base64 of 32 random bytes (46 characters).
// A failure of the random source is thrown unchanged.
std::string generateSecureGatewayToken();

// The presented text trimmed, as the only candidate; throws "API Token 不能为空"
// when that is empty.
std::vector<std::string> gatewayTokenLookupCandidates(std::string_view presented);

// What a key-holder check needs of a key record.
struct AccessTokenState {
    uint32_t status = 0;
    int64_t expireAt = 0;
    std::string_view ipRule;
};

// The refusal of a matched key at `nowMs` for a client at `clientIp`, or ""
// when it may be used: expiry first, then the IP rule. A key expiring at
// `nowMs` itself is still valid.
std::string accessTokenRefusal(const AccessTokenState& key, int64_t nowMs, std::string_view clientIp);
// The session check: also refuses a key that is not enabled.
std::string accessTokenSessionRefusal(const AccessTokenState& key, int64_t nowMs, std::string_view clientIp);

}  // namespace dv::ai
