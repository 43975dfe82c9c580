#pragma once
#include <string>

#include "core/http/context.h"

namespace dv::api {

// The base URL that links shown to an administrator start with: the request's
// scheme and host (forwarding headers believed) without trailing "/", then,
// when the path holds "/v1/" after its first character, the part of the path
// before its last "/v1/", again without trailing "/". An administration call
// under a path prefix so yields links under the same prefix.
std::string requestContextBaseURL(const http::Context& ctx);
// The same rule on plain values, for callers that hold no request.
std::string requestContextBaseURL(std::string base, std::string_view path);

}  // namespace dv::api
