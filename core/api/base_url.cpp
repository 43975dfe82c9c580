/*
 * Joins a base URL with the prefix that a request path carries before its last "/v1/".
 */
#include "core/api/base_url.h"

namespace dv::api {

namespace {
void trimTrailingSlashes(std::string& s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
}
}  // namespace

std::string requestContextBaseURL(std::string base, std::string_view path) {
    trimTrailingSlashes(base);
    auto at = path.rfind("/v1/");
    // For "/gw/v1/users" `at` is 3 and "/gw" is appended; at 0 there is no prefix.
    if (at != std::string_view::npos && at > 0) {
        std::string prefix(path.substr(0, at));
        trimTrailingSlashes(prefix);
        base += prefix;
    }
    return base;
}

std::string requestContextBaseURL(const http::Context& ctx) {
    return requestContextBaseURL(ctx.baseUrl(), ctx.path());
}

}  // namespace dv::api
