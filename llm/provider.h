#pragma once
// From a gateway provider's stored settings to a chat model's settings.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "llm/chat_model.h"

namespace dv::llm {

// The base URL a kind is given: trimmed, trailing "/" removed, and for
// "xai", "grok", "codex" and "openai" a bare scheme and host gains "/v1".
// `protocol` is already trimmed and in lower case. Empty for a blank URL.
std::string normalizeProviderBaseURL(std::string_view protocol, std::string_view baseURL);

// Chooses the kind for a provider's protocol (any case, surrounding space
// allowed) and fills the model settings; Gemini loses a trailing "/v1beta"
// and Anthropic a trailing "/v1", since their paths carry the version.
// Throws dv::Error("供应商 BaseURL 不能为空") for a blank base URL.
ModelConfig providerModelConfig(std::string_view protocol, std::string_view baseURL, std::string model,
                                std::string_view apiKey, std::shared_ptr<const HttpClient> http);

// Protocol "openai" (trimmed, any case) speaks Chat Completions: sets the
// provider option "useResponsesAPI" to false. Other protocols are left alone.
void applyGatewayProviderOptions(GenerateParams* params, std::string_view protocol);

// Client settings of a gateway call: the provider's time-out (60 s when not
// positive), the 32 MiB cap, and the route's proxy if any.
HttpClientOptions gatewayHttpClientOptions(int64_t timeoutMs, std::optional<ProxyConfig> proxy);

}  // namespace dv::llm
