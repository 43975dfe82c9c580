#include <gtest/gtest.h>

#include "app/ai/service/validation.h"
#include "core/error.h"
#include "test_util.h"

namespace dv::ai {
namespace {

using dv::test::errorOf;

std::string repeat(std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

Provider goodProvider() {
    Provider p;
    p.Name = "OpenAI";
    p.Code = "openai";
    p.Protocol = "openai";
    p.BaseUrl = "https://api.example.com/v1";
    p.TimeoutMs = 60000;
    return p;
}

Proxy goodProxy() {
    Proxy p;
    p.Name = "hk-1";
    p.Scheme = "http";
    p.Host = "proxy.example.com";
    p.Port = 8080;
    return p;
}

TEST(FieldRules, LengthsCountCodePointsOrBytes) {
    EXPECT_NO_THROW(validateTextFields({{repeat("名", 80), 80, "供应商名称"}}));
    EXPECT_EQ(errorOf([] { validateTextFields({{repeat("名", 81), 80, "供应商名称"}}); }),
              "供应商名称不能超过 80 个字符");
    // Each stray byte counts as one character.
    EXPECT_EQ(errorOf([] { validateTextFields({{repeat("\xff", 4), 3, "x"}}); }), "x不能超过 3 个字符");
    EXPECT_NO_THROW(validateByteFields({{std::string(1400, 'p'), 1400, "代理密码"}}));
    EXPECT_EQ(errorOf([] { validateByteFields({{std::string(1401, 'p'), 1400, "代理密码"}}); }),
              "代理密码不能超过 1400 字节");

    Provider p = goodProvider();
    p.Name = repeat("名", 80);
    EXPECT_NO_THROW(validateProvider(p));
    p.Name = repeat("名", 81);
    EXPECT_EQ(errorOf([&] { validateProvider(p); }), "供应商名称不能超过 80 个字符");

    Proxy x = goodProxy();
    x.Username = "u";
    x.Password = repeat("密", 467);  // 1401 bytes, 467 characters
    EXPECT_EQ(errorOf([&] { validateProxy(x); }), "代理密码不能超过 1400 字节");
    // Character limits come before byte limits.
    x.Remark = std::string(256, 'r');
    EXPECT_EQ(errorOf([&] { validateProxy(x); }), "代理备注不能超过 255 个字符");
}

TEST(FieldRules, ProviderBaseUrl) {
    const std::string notHttp = "供应商 BaseURL 必须是有效的 HTTP 或 HTTPS 地址";
    const std::string userInfo = "供应商 BaseURL 不允许包含用户名或密码";
    const std::string queryFrag = "供应商 BaseURL 不允许包含查询参数或片段";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://api.example.com/v1", ""},
        {"HTTPS://API.example.com/v1", ""},
        {"http://127.0.0.1:8080", ""},
        {"http://[::1]:8080/v1", ""},
        {"https://网关.example.com", ""},
        {"ftp://files.example.com", notHttp},
        {"api.example.com:8080", notHttp},
        {"localhost:8080/v1", notHttp},
        {"https://", notHttp},
        {"https:///v1", notHttp},
        {"https://:443/v1", notHttp},
        {"http:example.com", notHttp},
        {"https://exa mple.com", notHttp},
        {"https://example.com:80a", notHttp},
        {"https://example.com/%zz", notHttp},
        {"https://[::1/v1", notHttp},
        {"", notHttp},
        {"https://user:pass@example.com", userInfo},
        {"https://user@example.com/v1", userInfo},
        {"https://example.com/v1?", queryFrag},
        {"https://example.com/v1?a=1", queryFrag},
        {"https://example.com/v1#top", queryFrag},
    };
    for (const auto& [url, msg] : cases) {
        Provider p = goodProvider();
        p.BaseUrl = url;
        EXPECT_EQ(errorOf([&] { validateProvider(p); }), msg) << url;
    }
}

TEST(FieldRules, ProviderOrderAndTimeout) {
    Provider p = goodProvider();
    p.Code = "";
    EXPECT_EQ(errorOf([&] { validateProvider(p); }), "供应商名称和编码不能为空");
    const std::string timeout = "供应商超时时间必须在 1000 到 600000 毫秒之间";
    for (auto [ms, ok] : std::vector<std::pair<int64_t, bool>>{{999, false}, {1000, true}, {600000, true},
                                                               {600001, false}}) {
        Provider t = goodProvider();
        t.TimeoutMs = ms;
        EXPECT_EQ(errorOf([&] { validateProvider(t); }), ok ? "" : timeout) << ms;
    }
}

TEST(FieldRules, ChannelFields) {
    Channel c;
    c.ProviderId = 1;
    c.Name = "main";
    c.Weight = 1;
    c.CostMultiplier = 1000;
    c.ModelPricing = "[]";
    EXPECT_NO_THROW(validateChannelFields(c));
    Channel heavy = c;
    heavy.Weight = 10001;
    EXPECT_EQ(errorOf([&] { validateChannelFields(heavy); }), "渠道权重必须在 1 到 10000 之间");
    Channel pricey = c;
    pricey.CostMultiplier = 1000.5;
    EXPECT_EQ(errorOf([&] { validateChannelFields(pricey); }), "渠道成本倍率不能超过 1000");
    Channel neg = c;
    neg.Tpm = -1;
    EXPECT_EQ(errorOf([&] { validateChannelFields(neg); }), "渠道 RPM 和 TPM 不能为负数");
    Channel big = c;
    big.ModelPricing = std::string(65537, ' ');
    EXPECT_EQ(errorOf([&] { validateChannelFields(big); }), "渠道计价配置不能超过 65536 字节");
    Channel none = c;
    none.ProviderId = 0;
    EXPECT_EQ(errorOf([&] { validateChannelFields(none); }), "渠道供应商和名称不能为空");
}

TEST(FieldRules, ProxyHosts) {
    const std::string bad = "代理主机必须是有效的 IP 地址或域名";
    const std::vector<std::pair<std::string, bool>> hosts = {
        {"[::1]", true},
        {"::1", true},
        {"192.168.1.10", true},
        {"proxy-01.corp-net.example", true},
        {"localhost", true},
        {std::string(63, 'a') + ".com", true},
        {std::string(64, 'a') + ".com", false},
        {"-proxy.example.com", false},
        {"proxy-.example.com", false},
        {"a..b", false},
        {".example.com", false},
        {"example.com.", false},
        {"代理.example.com", false},
        {"under_score.example", false},
        {"", false},
        {repeat("a.", 127), false},  // 254 bytes with the trailing dot
    };
    for (const auto& [host, ok] : hosts) EXPECT_EQ(errorOf([&] { validateProxyHost(host); }), ok ? "" : bad) << host;
}

TEST(FieldRules, ProxyRules) {
    Proxy p = goodProxy();
    p.Scheme = "ftp";
    EXPECT_EQ(errorOf([&] { validateProxy(p); }), "不支持的代理协议: ftp");
    p = goodProxy();
    p.Password = "********";
    EXPECT_EQ(errorOf([&] { validateProxy(p); }), "代理设置认证密码时必须同时填写用户名");
    p = goodProxy();
    p.Port = 0;
    EXPECT_EQ(errorOf([&] { validateProxy(p); }), "代理端口必须在 1 到 65535 之间");
    p.Port = 65536;
    EXPECT_EQ(errorOf([&] { validateProxy(p); }), "代理端口必须在 1 到 65535 之间");
    p.Port = 65535;
    p.Scheme = "socks5";
    EXPECT_NO_THROW(validateProxy(p));
    p.Host = "";
    EXPECT_EQ(errorOf([&] { validateProxy(p); }), "代理名称和主机不能为空");
}

TEST(FieldRules, NormalizeModels) {
    EXPECT_EQ(normalizeModels("a, b, ,a,c"), "a,b,c");
    EXPECT_EQ(normalizeModels("  "), "");
    EXPECT_EQ(normalizeModels("A,a"), "A,a");
}

}  // namespace
}  // namespace dv::ai
