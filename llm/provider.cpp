/*
 * Maps a provider's protocol, base URL, key and time-out onto the settings of a model call.
 * providerModelConfig lower-cases the protocol first, because normalizeProviderBaseURL compares it
 * exactly, and has the URL cleaned before it picks the kind and cuts a version suffix. The
 * remaining functions adjust the call's options and its HTTP client. No state is kept between
 * calls.
 */
#include "llm/provider.h"

#include <curl/curl.h>

#include "toolkit/strings.h"

namespace dv::llm {

namespace {

std::string trimmed(std::string_view s) { return std::string(toolkit::trimAsciiSpace(s)); }

// Schemes unknown to libcurl are accepted. A URL that can't be parsed counts as having a path, so
// the caller leaves it unchanged.
bool hasEmptyPath(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return false;
    bool empty = false;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* path = nullptr;
        if (curl_url_get(u, CURLUPART_PATH, &path, 0) == CURLUE_OK) {
            std::string p = path ? path : "";
            empty = p.empty() || p == "/";
        }
        // libcurl allocates the returned string, and the caller has to free it.
        curl_free(path);
    }
    curl_url_cleanup(u);
    return empty;
}

std::string cutSuffix(std::string s, std::string_view suffix) {
    if (s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0)
        s.erase(s.size() - suffix.size());
    return s;
}

}  // namespace

std::string normalizeProviderBaseURL(std::string_view protocol, std::string_view baseURL) {
    std::string url = trimmed(baseURL);
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (url.empty()) return url;
    // A bare host gains "/v1", while a URL ending in "/api" stays as it is.
    if ((protocol == "xai" || protocol == "grok" || protocol == "codex" || protocol == "openai") && hasEmptyPath(url))
        url += "/v1";
    return url;
}

ModelConfig providerModelConfig(std::string_view protocol, std::string_view baseURL, std::string model,
                                std::string_view apiKey, std::shared_ptr<const HttpClient> http) {
    std::string proto = toolkit::asciiLower(trimmed(protocol));
    std::string base = normalizeProviderBaseURL(proto, baseURL);
    if (base.empty()) throw dv::Error("供应商 BaseURL 不能为空");
    ModelConfig c;
    c.model = std::move(model);
    c.apiKey = trimmed(apiKey);
    c.http = std::move(http);
    if (proto == "xai" || proto == "grok") {
        c.kind = ProviderKind::XAI;
    } else if (proto == "openai" || proto == "codex") {
        c.kind = ProviderKind::OpenAI;
    } else if (proto == "gemini" || proto == "google") {
        c.kind = ProviderKind::Gemini;
        // Trailing slashes are already gone, so "/v1beta/" is cut as well.
        base = cutSuffix(base, "/v1beta");
    } else if (proto == "anthropic" || proto == "authropic" || proto == "claude") {
        c.kind = ProviderKind::Anthropic;
        base = cutSuffix(base, "/v1");
    } else {
        c.kind = ProviderKind::OpenAICompatible;
        // An unknown protocol word is kept as the provider ID.
        c.providerId = proto.empty() ? "compat" : proto;
    }
    c.baseURL = std::move(base);
    return c;
}

void applyGatewayProviderOptions(GenerateParams* params, std::string_view protocol) {
    if (!params || toolkit::asciiLower(trimmed(protocol)) != "openai") return;
    params->providerOptions["useResponsesAPI"] = false;
}

HttpClientOptions gatewayHttpClientOptions(int64_t timeoutMs, std::optional<ProxyConfig> proxy) {
    HttpClientOptions o;
    o.timeoutMs = timeoutMs > 0 ? timeoutMs : kDefaultTimeoutMs;
    o.maxResponseBytes = kMaxResponseBytes;
    o.proxy = std::move(proxy);
    return o;
}

}  // namespace dv::llm
