/*
 * Shapes failures into client error answers and into the records accounting takes.
 * writeGatewayError masks the text through errorText before gatewayErrorBody builds the dialect's
 * JSON, while callFailure keeps an exception's text as it stands, unmasked.
 */
#include "app/ai/service/relay/gateway_errors.h"

#include "app/ai/service/relay/gateway_route.h"
#include "app/ai/service/vault.h"
#include "core/http/context.h"
#include "llm/http_client.h"

namespace dv::ai {

const char* gatewayErrorType(int status) {
    return status >= 400 && status <= 499 ? "invalid_request_error" : "api_error";
}

nlohmann::json gatewayErrorBody(Dialect dialect, int status, std::string_view message) {
    if (dialect == Dialect::Anthropic)
        return {{"type", "error"}, {"error", {{"type", gatewayErrorType(status)}, {"message", message}}}};
    return {{"error", {{"code", nullptr}, {"message", message}, {"type", gatewayErrorType(status)}}}};
}

std::string errorText(std::string_view message) {
    // A blank message is replaced, so the client still gets some text.
    if (message.empty()) return "unknown error";
    return redactSensitiveText(message);
}

void writeGatewayError(http::Context& ctx, Dialect dialect, int status, std::string_view message) {
    ctx.status(status).json(gatewayErrorBody(dialect, status, errorText(message)));
}

std::vector<std::string> routeSecrets(const RouteTarget& target) {
    std::vector<std::string> secrets{target.account.ApiKey};
    // The proxy is optional; without one the account key is the only secret.
    if (target.proxy) secrets.push_back(target.proxy->Password);
    return secrets;
}

std::string gatewayCallClientError(std::string_view message, const RouteTarget& target) {
    return redactSensitiveText(message, routeSecrets(target));
}

CallFailure callFailure(const std::exception& error) {
    // The pointer cast yields null for other exception types, which therefore count as non-local.
    auto* transport = dynamic_cast<const llm::TransportError*>(&error);
    return CallFailure(error.what(), transport && transport->local());
}

CallFailure callFailure(const std::exception_ptr& error) {
    try {
        // Rethrowing recovers the exception's type; the pointer must not be null.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return callFailure(e);
    } catch (...) {
        // Exceptions outside std::exception offer no what(), so a fixed text stands in and local
        // stays false.
        return CallFailure("上游请求失败");
    }
}

}  // namespace dv::ai
