#include "app/ai/service/keys/access_token_key.h"

#include "app/ai/service/keys/ip_rule.h"
#include "toolkit/strings.h"
#include "core/error.h"
#include "toolkit/base64.h"
#include "toolkit/crypto.h"

namespace dv::ai {

std::string generateSecureGatewayToken() {
    return std::string(kGatewayTokenPrefix) + toolkit::base64RawUrlEncode(toolkit::randomBytes(32));
}

std::vector<std::string> gatewayTokenLookupCandidates(std::string_view presented) {
    auto text = toolkit::trimSpace(presented);
    if (text.empty()) throw Error(kTokenBlank);
    return {std::string(text)};
}

std::string accessTokenRefusal(const AccessTokenState& key, int64_t nowMs, std::string_view clientIp) {
    if (key.expireAt > 0 && key.expireAt < nowMs) return kTokenExpired;
    if (!accessTokenAllowsIP(clientIp, key.ipRule)) return kTokenIPRefused;
    return {};
}

std::string accessTokenSessionRefusal(const AccessTokenState& key, int64_t nowMs, std::string_view clientIp) {
    if (key.status != 1) return kTokenInvalid;
    return accessTokenRefusal(key, nowMs, clientIp);
}

}  // namespace dv::ai
