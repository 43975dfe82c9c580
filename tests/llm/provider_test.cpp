/*
 * Checks how a provider's protocol name and settings are turned into model configuration, request
 * options and HTTP client options. The first two tests run tables of cases: one covers base URL
 * clean-up alone, the other the full configuration built from protocol, URL, model and key. The
 * last test covers the gateway defaults, including the proxy URL. The calls work on values only,
 * so no server is needed.
 */
#include <gtest/gtest.h>

#include "llm/provider.h"

using namespace dv::llm;

TEST(Provider, NormalizeBaseURL) {
    struct Case {
        const char* protocol;
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"openai", "https://api.example.com/", "https://api.example.com/v1"},
        {"openai", "  https://api.example.com  ", "https://api.example.com/v1"},
        {"xai", "https://api.x.example", "https://api.x.example/v1"},
        {"grok", "https://api.x.example//", "https://api.x.example/v1"},
        {"codex", "http://127.0.0.1:8080", "http://127.0.0.1:8080/v1"},
        {"openai", "https://gw.example.com/openai/", "https://gw.example.com/openai"},
        {"openai", "https://api.example.com/v1/", "https://api.example.com/v1"},
        {"openai", "not a url", "not a url"},
        {"compat", "https://api.example.com/", "https://api.example.com"},
        {"claude", "https://api.example.com/v1/", "https://api.example.com/v1"},
        {"openai", "   ", ""},
        {"compat", "///", ""},
    };
    // The streamed protocol and input identify the failing row, which the loop would otherwise
    // hide.
    for (const Case& c : cases) EXPECT_EQ(normalizeProviderBaseURL(c.protocol, c.in), c.out) << c.protocol << " " << c.in;
}

TEST(Provider, ProtocolSelectsKind) {
    struct Case {
        const char* protocol;
        const char* base;
        ProviderKind kind;
        const char* url;
        const char* id;
    };
    // Protocol names match regardless of case and outer blanks. Gemini and Anthropic URLs lose
    // their version suffix, yet a prefix such as /proxy stays. Only the compatible kind carries a
    // provider id: the protocol name itself, or "compat" when that is empty.
    const Case cases[] = {
        {"OpenAI ", "https://o.example/", ProviderKind::OpenAI, "https://o.example/v1", ""},
        {"codex", "https://o.example/v1", ProviderKind::OpenAI, "https://o.example/v1", ""},
        {"xai", "https://x.example", ProviderKind::XAI, "https://x.example/v1", ""},
        {"Grok", "https://x.example/v1", ProviderKind::XAI, "https://x.example/v1", ""},
        {"gemini", "https://g.example/v1beta", ProviderKind::Gemini, "https://g.example", ""},
        {"google", "https://g.example/v1beta/", ProviderKind::Gemini, "https://g.example", ""},
        {"claude", "https://a.example/v1/", ProviderKind::Anthropic, "https://a.example", ""},
        {"authropic", "https://a.example", ProviderKind::Anthropic, "https://a.example", ""},
        {"anthropic", "https://a.example/proxy/v1", ProviderKind::Anthropic, "https://a.example/proxy", ""},
        {"qwen", "https://q.example/compatible-mode/v1", ProviderKind::OpenAICompatible,
         "https://q.example/compatible-mode/v1", "qwen"},
        {"dashscope", "https://q.example/", ProviderKind::OpenAICompatible, "https://q.example", "dashscope"},
        {"openai-compatible", "https://c.example", ProviderKind::OpenAICompatible, "https://c.example", "openai-compatible"},
        {"", "https://c.example", ProviderKind::OpenAICompatible, "https://c.example", "compat"},
        {"mistral", "https://m.example", ProviderKind::OpenAICompatible, "https://m.example", "mistral"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.protocol);
        ModelConfig m = providerModelConfig(c.protocol, c.base, "model-x", "  sk-1 \n", nullptr);
        EXPECT_EQ(m.kind, c.kind);
        EXPECT_EQ(m.baseURL, c.url);
        EXPECT_EQ(m.providerId, c.id);
        EXPECT_EQ(m.apiKey, "sk-1");
        EXPECT_EQ(m.model, "model-x");
    }
    // " / " normalizes to nothing, which must be rejected. A try block is used because the message
    // text is compared too.
    try {
        providerModelConfig("openai", " / ", "m", "k", nullptr);
        ADD_FAILURE();
    } catch (const dv::Error& e) {
        EXPECT_STREQ(e.what(), "供应商 BaseURL 不能为空");
    }
}

TEST(Provider, GatewayOptions) {
    GenerateParams p;
    applyGatewayProviderOptions(&p, " OpenAI");
    // Fatal, so a missing key stops the test before the subscript below.
    ASSERT_TRUE(p.providerOptions.count("useResponsesAPI"));
    EXPECT_EQ(p.providerOptions["useResponsesAPI"], false);
    GenerateParams codex;
    applyGatewayProviderOptions(&codex, "codex");
    EXPECT_TRUE(codex.providerOptions.empty());
    applyGatewayProviderOptions(nullptr, "openai");  // absent parameters are fine

    // Zero and negative timeouts fall back to 60000, while a positive one such as 1500 is kept.
    EXPECT_EQ(gatewayHttpClientOptions(0, std::nullopt).timeoutMs, 60000);
    EXPECT_EQ(gatewayHttpClientOptions(-5, std::nullopt).timeoutMs, 60000);
    HttpClientOptions o = gatewayHttpClientOptions(1500, ProxyConfig{"socks5", "::1", 1080, "u", ""});
    EXPECT_EQ(o.timeoutMs, 1500);
    EXPECT_EQ(o.maxResponseBytes, 33554432u);
    ASSERT_TRUE(o.proxy);
    // An IPv6 host needs brackets to keep its colons apart from the port, and the user name "u"
    // must not appear in the URL.
    EXPECT_EQ(proxyURL(*o.proxy), "socks5://[::1]:1080");
}
