/*
 * Checks a relayed request, reads or replaces the model name in its body, sends it upstream and
 * prepares the headers of the answer. Reading and replacing both branch on the content type:
 * multipart/form-data goes through MultipartReader, and other bodies are taken as a JSON object.
 * Faults found in the client's input are thrown as errors with status 400. Replacing returns body
 * and content type as a pair, and the two must be sent together, since a multipart body gets a new
 * boundary. forwardToUpstream() does not check its path, so validateGatewayUpstream() has to come
 * first.
 */
#include "app/ai/service/relay/gateway_proxy.h"

#include <map>
#include <memory>

#include "app/ai/service/relay/gateway_json.h"
#include "app/ai/service/relay/gateway_multipart.h"
#include "app/ai/service/json_util.h"
#include "toolkit/strings.h"
#include "core/error.h"
#include "core/http/context.h"
#include "core/http/form.h"
#include "llm/provider.h"

namespace dv::ai {

using nlohmann::json;

namespace {

dv::Error bad(const std::string& message) { return dv::Error(message, 400); }

constexpr const char* kMultipartInvalid = "multipart/form-data 请求体无效";
constexpr const char* kMissingBoundary = "multipart/form-data 缺少 boundary";
constexpr const char* kMissingModel = "请求体缺少 model 字段";

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

void validateGatewayUpstream(std::string_view path) {
    if (path.empty() || path.size() > kProxyMaxPathBytes || path.find_first_of("\r\n#") != std::string_view::npos)
        throw bad("上游路径无效或过长");
    const char* format = "上游路径格式无效";
    for (char c : path) {
        // Through unsigned char, because a byte from 0x80 up can be negative as a plain char and
        // would then pass for a control character.
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) throw bad(format);
    }
    // The checks from here on cover the path alone; a query has only the length and character
    // checks above to meet.
    std::string_view pathPart = path.substr(0, path.find('?'));
    // A request target is a path: no scheme, no authority.
    if (pathPart.empty() || pathPart.front() != '/') throw bad(format);
    for (size_t i = 0; i < pathPart.size(); ++i) {
        if (pathPart[i] != '%') continue;
        // Two hex digits must follow. In "/a%4" the % is at index 2, and 2 + 2 reaches the length
        // of 4, so it is refused; "/a%41" passes.
        if (i + 2 >= pathPart.size() + 0 || !isHex(pathPart[i + 1]) || !isHex(pathPart[i + 2])) throw bad(format);
    }
    // Segments are compared after decoding, so "/a/%2e%2e/b" and "/a%2f../b" are refused like the
    // plain form. A whole segment has to match, so "/a/..b" is allowed.
    auto decoded = http::percentDecode(pathPart, false);
    if (!decoded) throw bad("上游路径编码无效");
    for (auto segment : toolkit::splitOn(*decoded, '/'))
        if (segment == "..") throw bad("上游路径不允许包含上级目录");
}

std::string validateRequestModel(std::string_view text) {
    // Trimmed before measuring, so surrounding white space does not count towards the limit, which
    // is in bytes and not characters.
    auto model = toolkit::trimSpace(text);
    if (model.empty()) throw bad(kMissingModel);
    if (model.size() > kProxyMaxModelBytes)
        throw bad("model 不能超过 " + std::to_string(kProxyMaxModelBytes) + " 字节");
    return std::string(model);
}

std::string parseMultipartRequestModel(std::string_view body, std::string_view boundary) {
    if (boundary.empty()) throw bad(kMissingBoundary);
    MultipartReader reader(body, std::string(boundary));
    MultipartPart part;
    while (true) {
        switch (reader.next(part)) {
            case MultipartReader::Next::End: throw bad(kMissingModel);
            case MultipartReader::Next::Malformed: throw bad(kMultipartInvalid);
            case MultipartReader::Next::Part:
                // The first part named model decides, and nothing after it is read. The cut keeps
                // one byte more than the limit, since a cut at the limit itself would hide from
                // validateRequestModel that the value was too long.
                if (part.formName() == "model") return validateRequestModel(part.content.substr(0, kProxyMaxModelBytes + 1));
        }
    }
}

std::string parseRequestModelByContentType(std::string_view body, std::string_view contentType) {
    auto media = parseMediaType(contentType);
    if (media && media->type == "multipart/form-data") return parseMultipartRequestModel(body, media->param("boundary"));
    // A multipart type that does not parse gets a message of its own; without this it would fall
    // through and be reported as bad JSON.
    if (!media && toolkit::asciiLower(toolkit::trimSpace(contentType)).starts_with("multipart/"))
        throw bad("multipart/form-data Content-Type 无效");
    json doc;
    if (!http::parseJson(body, doc) || !doc.is_object()) throw bad("请求体不是有效的 JSON");
    std::string model;
    // A missing or null model leaves the string empty, which validateRequestModel reports as
    // missing; a value of another type is refused here.
    if (auto it = doc.find("model"); it != doc.end() && !it->is_null()) {
        if (!it->is_string()) throw bad("请求体不是有效的 JSON");
        model = it->get<std::string>();
    }
    return validateRequestModel(model);
}

std::string replaceRequestModel(std::string_view body, std::string_view model) {
    // Parsed only to validate, as rawJsonMembers needs valid text. The output is built from the
    // raw text, so that a number such as 1.50 keeps its digits.
    json doc;
    if (!http::parseJson(body, doc) || !doc.is_object()) throw dv::Error("请求体不是有效的 JSON", 400);
    auto members = rawJsonMembers(body);
    // The map holds views, so this string has to live until the loop below has copied it; a
    // temporary would be gone by then.
    std::string modelJson = jsonString(model);
    // Adds the member when the body has none. With model y, {"b":1.50,"a":2} becomes
    // {"a":2,"b":1.50,"model":"y"}.
    members["model"] = modelJson;
    std::string out = "{";
    bool first = true;
    for (const auto& [key, raw] : members) {
        if (!first) out += ',';
        first = false;
        appendJsonString(out, key);
        out += ':';
        appendCompactJson(out, raw);
    }
    out += '}';
    return out;
}

RewrittenBody replaceMultipartRequestModel(std::string_view body, std::string_view boundary, std::string_view model) {
    if (boundary.empty()) throw bad(kMissingBoundary);
    MultipartReader reader(body, std::string(boundary));
    std::vector<MultipartPart> parts;
    std::vector<std::string_view> contents;
    bool found = false;
    MultipartPart part;
    while (true) {
        auto next = reader.next(part);
        // The body is read to its end here, so damage after the model part is refused, which
        // parseMultipartRequestModel would not notice.
        if (next == MultipartReader::Next::Malformed) throw bad(kMultipartInvalid);
        if (next == MultipartReader::Next::End) break;
        // Worked out before the part is moved away below, as the name comes from its headers.
        bool isModel = part.formName() == "model";
        found = found || isModel;
        // Views into body and model, copied only by writeMultipart. If several parts are named
        // model, each gets the new value.
        contents.push_back(isModel ? model : part.content);
        parts.push_back(std::move(part));
    }
    if (!found) throw bad(kMissingModel);
    std::string fresh = newMultipartBoundary();
    return {writeMultipart(fresh, parts, contents), "multipart/form-data; boundary=" + fresh};
}

RewrittenBody replaceRequestModelByContentType(std::string_view body, std::string_view contentType,
                                               std::string_view model) {
    auto media = parseMediaType(contentType);
    if (media && media->type == "multipart/form-data")
        return replaceMultipartRequestModel(body, media->param("boundary"), model);
    return {replaceRequestModel(body, model), std::string(contentType)};
}

bool isBlockedUpstreamResponseHeader(std::string_view name) {
    // Connection, Transfer-Encoding and their like describe a single HTTP connection and not the
    // message, so they cannot be carried over to another one.
    static const char* const blocked[] = {"Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
                                          "Te", "Trailer", "Transfer-Encoding", "Upgrade", "Set-Cookie",
                                          "Content-Length"};
    for (const char* b : blocked)
        if (http::iequals(name, b)) return true;
    return false;
}

// Collects the values by header name, ignoring case, and sets each name once. The first spelling
// and the order of arrival are kept, and a value repeated exactly is dropped: X: a, x: b, X: a
// gives X: a, b.
void copyUpstreamHeaders(http::Context& ctx, const llm::HttpResponse& answer) {
    struct Line {
        std::string name;
        std::vector<std::string> values;
    };
    std::vector<Line> lines;
    for (const auto& h : answer.headers) {
        if (isBlockedUpstreamResponseHeader(h.name)) continue;
        // The flag marks a body that is no longer compressed, so passing the encoding on would
        // make the client try to decode plain data.
        if (answer.uncompressed && http::iequals(h.name, "Content-Encoding")) continue;
        auto it = std::find_if(lines.begin(), lines.end(), [&](const Line& l) { return http::iequals(l.name, h.name); });
        if (it == lines.end()) {
            lines.push_back({h.name, {h.value}});
        } else if (std::find(it->values.begin(), it->values.end(), h.value) == it->values.end()) {
            it->values.push_back(h.value);
        }
    }
    for (const auto& l : lines) {
        std::string joined;
        for (const auto& v : l.values) {
            if (!joined.empty()) joined += ", ";
            joined += v;
        }
        ctx.setHeader(l.name, joined);
    }
}

// Exactly one slash ends up at the join: "base/v1//" and "/models" give "base/v1/models", and an
// empty path gives the base with a slash at its end.
std::string upstreamURL(std::string_view baseURL, std::string_view path) {
    while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string url(baseURL);
    url += '/';
    url += path;
    return url;
}

llm::HttpResponse forwardToUpstream(const UpstreamEndpoint& endpoint, std::string_view method, std::string_view accept,
                                    std::string_view path, std::string body, std::string_view contentType) {
    llm::HttpClient client(llm::gatewayHttpClientOptions(endpoint.timeoutMs, endpoint.proxy));
    llm::HttpRequest req;
    req.method = std::string(method);
    req.url = upstreamURL(endpoint.baseURL, path);
    req.body = std::move(body);
    // These four are the headers set here: the endpoint's key takes the Authorization field, and
    // an empty accept falls back to JSON.
    req.headers = {{"Authorization", "Bearer " + endpoint.apiKey},
                   {"Content-Type", std::string(contentType)},
                   {"Accept", accept.empty() ? std::string("application/json") : std::string(accept)},
                   {"X-AI-Gateway-Channel", endpoint.channelName}};
    // Not tied to the client's connection: only the time-out bounds it.
    return client.send(req, llm::Context());
}

}  // namespace dv::ai

namespace dv::ai {

namespace {
// Encodes one query name or value, with a space as + and a literal + as %2B, so the two stay
// distinct.
std::string queryEscape(std::string_view in) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : in) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            // c is unsigned, so both indexes lie within 0 to 15; byte 0xC3 becomes %C3.
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}
}  // namespace

std::string rawProxyPath(const http::Context& ctx) {
    std::string path = "/" + std::string(ctx.param("*"));
    auto params = ctx.queries();
    // Orders by name and, being stable, keeps values of the same name in their order: b=2&a=1&b=1
    // becomes a=1&b=2&b=1.
    std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string query;
    for (const auto& [k, v] : params) {
        if (!query.empty()) query += '&';
        query += queryEscape(k);
        query += '=';
        query += queryEscape(v);
    }
    // Without parameters no "?" is added.
    if (!toolkit::trimSpace(query).empty()) path += "?" + query;
    return path;
}

}  // namespace dv::ai
