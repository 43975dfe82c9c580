#pragma once
// Error answers of the relay's client dialects, and the masking of the
// secrets that error texts may carry.
#include <exception>
#include <string>
#include <vector>
#include <string_view>

#include <nlohmann/json.hpp>

namespace dv::http {
class Context;
}

namespace dv::ai {

struct RouteTarget;

enum class Dialect { OpenAI, Anthropic };

// "invalid_request_error" for 400-499, "api_error" for every other status.
const char* gatewayErrorType(int status);
// The body of an error answer in the dialect (the text is used as given).
nlohmann::json gatewayErrorBody(Dialect dialect, int status, std::string_view message);
// Answers status and body; the text is masked first (errorText).
void writeGatewayError(http::Context& ctx, Dialect dialect, int status, std::string_view message);
// What a client is shown of an error text: authorization values masked.
std::string errorText(std::string_view message);
// errorText with the route's own secrets (account key, proxy password)
// masked as well.
// The secrets of a route, masked in every error text it produces: the
// account's API key and the proxy's password.
std::vector<std::string> routeSecrets(const RouteTarget& target);
std::string gatewayCallClientError(std::string_view message, const RouteTarget& target);
// A failed call as accounting takes it: the error's text, and whether it
// failed on this machine before anything reached the upstream (no
// descriptor or memory for the connection), which is no fault of the
// channel and leaves its breaker alone.
struct CallFailure {
    CallFailure(std::string message, bool localFailure = false) : text(std::move(message)), local(localFailure) {}
    std::string text;
    bool local;
};
CallFailure callFailure(const std::exception& error);
// The same for a failure handed over as an exception_ptr (an upstream
// call's outcome reported from a transfer loop).
CallFailure callFailure(const std::exception_ptr& error);

}  // namespace dv::ai
