#pragma once
// The raw OpenAI pass-through's own rules: upstream path checks, the model
// read from a JSON or multipart body and rewritten only when the route maps
// it to another name, the headers sent upstream and the ones kept from the
// answer, and the one upstream exchange.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "llm/http_client.h"

namespace dv::http {
class Context;
}

namespace dv::ai {

inline constexpr size_t kProxyDefaultBodyLimit = 8388608;  // 8 MiB
inline constexpr size_t kProxyMaxPathBytes = 2048;
inline constexpr size_t kProxyMaxModelBytes = 200;

// The argument of the pass-through.
struct OpenAIProxyRequest {
    http::Context* Ctx = nullptr;
    std::string_view Body;
    std::string Path;          // upstream path relative to the base URL, with its query
    int64_t MaxBodyBytes = 0;  // below 1: 8 MiB
};

// The raw route's upstream path: "/" and the wildcard part, then "?" and the
// query as re-encoded from its parsed parameters (sorted by name) when that
// is not blank.
std::string rawProxyPath(const http::Context& ctx);

// Refusals throw dv::Error with status 400.
void validateGatewayUpstream(std::string_view path);

// The trimmed model of a JSON or multipart body; throws dv::Error (400).
std::string parseRequestModelByContentType(std::string_view body, std::string_view contentType);
std::string parseMultipartRequestModel(std::string_view body, std::string_view boundary);
std::string validateRequestModel(std::string_view text);

struct RewrittenBody {
    std::string body;
    std::string contentType;
};
// The body with its model set to `model`: JSON compact with sorted members,
// multipart rebuilt under a new boundary. Throws dv::Error with the reason.
RewrittenBody replaceRequestModelByContentType(std::string_view body, std::string_view contentType,
                                               std::string_view model);
std::string replaceRequestModel(std::string_view body, std::string_view model);
RewrittenBody replaceMultipartRequestModel(std::string_view body, std::string_view boundary, std::string_view model);

// Headers of an upstream answer that never reach the client.
bool isBlockedUpstreamResponseHeader(std::string_view name);
// Copies an upstream answer's headers onto the response: one line per name,
// repeated values joined by ", " (a value already there is not repeated).
// Content-Encoding is dropped as well when the client decoded the body.
void copyUpstreamHeaders(http::Context& ctx, const llm::HttpResponse& answer);

// Where one exchange goes.
struct UpstreamEndpoint {
    std::string baseURL;
    int64_t timeoutMs = 0;  // 60 s when not positive
    std::string apiKey;
    std::string channelName;
    std::optional<llm::ProxyConfig> proxy;
};

// The upstream URL: base without trailing "/", one "/", path without leading "/".
std::string upstreamURL(std::string_view baseURL, std::string_view path);

// One upstream exchange with the four forwarded headers; the answer body is
// read decoded, at most 32 MiB. Throws llm::TransportError on failure.
llm::HttpResponse forwardToUpstream(const UpstreamEndpoint& endpoint, std::string_view method, std::string_view accept,
                                    std::string_view path, std::string body, std::string_view contentType);

}  // namespace dv::ai
