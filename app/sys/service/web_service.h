#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/sys/model/request/requests.h"
#include "app/sys/model/response/sys_responses.h"
#include "toolkit/race_seam.h"

namespace dv::sys {

// What a sign-in request tells about its client.
struct ClientInfo {
    std::string ip;
    std::string userAgent;
};

// The gateway key behind an "api_token" sign-in.
struct ApiKeyIdentity {
    int64_t id = 0;
    std::string name;
};
// Checks a presented gateway API key for a client address; throws dv::Error
// with the text shown to the user. Installed by the AI gateway.
using ApiKeyAuthenticator = std::function<ApiKeyIdentity(const std::string& key, const std::string& ip)>;
void setApiKeyAuthenticator(ApiKeyAuthenticator authenticate);

// The public sign-in operations. Each throws dv::Error with the answer's
// message; RefreshToken's errors are all answered alike by the handler.
class WebService {
public:
    CaptchaResp Captcha();
    PublicKeyResp PublicKey();
    LoginResp Login(const LoginParams& p, const ClientInfo& client);
    LoginResp AuthorizeToken(const TokenAuthorizationParams& p, const ClientInfo& client);
    LoginResp RefreshToken(const RefreshTokenParams& p, const ClientInfo& client);

    // Test seam: Login's step "rehash" between its password check and the
    // re-hash of an old digest.
    RaceSeam seam;
};

WebService& webService();

// Builds the captcha and sign-in key caches and reports the test seam; called
// once when the services are assembled.
void initWebService();

// Name of the environment variable that fixes every captcha's answer, for
// end-to-end tests only.
inline constexpr const char* kTestCaptchaAnswerEnv = "DORVEX_TEST_CAPTCHA_ANSWER";

}  // namespace dv::sys
