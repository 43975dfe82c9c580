#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/ai/service/vault.h"
#include "config/config.h"
#include "core/error.h"
#include "toolkit/base64.h"
#include "test_util.h"

namespace dv::ai {
namespace {

const std::string kKey32 = "0123456789abcdef0123456789abcdef";

struct KeyBox {
    std::shared_ptr<std::string> key = std::make_shared<std::string>();
    AesCredentialVault vault{[k = key] { return *k; }};
};

using dv::test::errorOf;

TEST(CredentialVault, RoundTripAndSealedForm) {
    KeyBox box;
    *box.key = "  " + kKey32 + "\n";
    EXPECT_TRUE(box.vault.Enabled());
    for (std::string plain : {std::string("sk-test"), std::string(1400, 'p'), std::string(3000, 'k'),
                              std::string("中文密钥\x01\xff")}) {
        std::string sealed = box.vault.Encrypt(plain);
        ASSERT_TRUE(sealed.starts_with("enc:v1:"));
        // 7 + ceil(4 (n + 28) / 3) characters.
        EXPECT_EQ(sealed.size(), 7 + (4 * (plain.size() + 28) + 2) / 3);
        EXPECT_EQ(sealed.find('='), std::string::npos);
        EXPECT_EQ(box.vault.Decrypt(sealed), plain);
        std::string again = box.vault.Encrypt(plain);
        EXPECT_NE(again, sealed);
        EXPECT_EQ(box.vault.Decrypt(again), plain);
        EXPECT_EQ(box.vault.Encrypt(sealed), sealed);  // idempotent
    }
    EXPECT_EQ(box.vault.Encrypt(std::string(1400, 'x')).size(), 1911u);
    EXPECT_EQ(box.vault.Encrypt(std::string(3000, 'x')).size(), 4045u);
    EXPECT_EQ(box.vault.Encrypt(""), "");
    EXPECT_EQ(box.vault.Decrypt(""), "");
    EXPECT_EQ(box.vault.Decrypt("plain-secret"), "plain-secret");
}

TEST(CredentialVault, WithoutKey) {
    KeyBox box;
    *box.key = "   ";
    EXPECT_FALSE(box.vault.Enabled());
    EXPECT_EQ(box.vault.Encrypt(""), "");
    EXPECT_EQ(box.vault.Encrypt("enc:v1:whatever"), "enc:v1:whatever");
    EXPECT_EQ(errorOf([&] { box.vault.Encrypt("secret"); }), "保存 AI 凭据前必须配置 DORVEX_AI_ENCRYPTION_KEY");
    EXPECT_EQ(box.vault.Decrypt("plain"), "plain");
    EXPECT_EQ(errorOf([&] { box.vault.Decrypt("enc:v1:AAAA"); }),
              "AI 凭据已加密，但未配置 DORVEX_AI_ENCRYPTION_KEY");
}

TEST(CredentialVault, KeyLengthCountsBytesAfterTrimming) {
    KeyBox shortKey;
    *shortKey.key = "   " + kKey32.substr(0, 31) + "   ";
    const std::string msg = "DORVEX_AI_ENCRYPTION_KEY 长度不能少于 32 个字符";
    EXPECT_EQ(errorOf([&] { shortKey.vault.Encrypt("x"); }), msg);
    EXPECT_EQ(errorOf([&] { shortKey.vault.Decrypt("enc:v1:AAAA"); }), msg);  // remembered failure
    // Eleven Chinese characters are 33 bytes: long enough.
    *shortKey.key = "一二三四五六七八九十一";
    EXPECT_EQ(shortKey.vault.Decrypt(shortKey.vault.Encrypt("v")), "v");

    KeyBox exact;
    *exact.key = kKey32;
    EXPECT_NO_THROW(exact.vault.Encrypt("x"));
}

TEST(CredentialVault, OpenFailures) {
    KeyBox box;
    *box.key = kKey32;
    const std::string format = "AI 加密凭据格式无效";
    for (std::string bad : {std::string("enc:v1:"), std::string("enc:v1:abc$def"),
                            std::string("enc:v1:") + toolkit::base64RawUrlEncode(std::string(12, 'n')) + "==",
                            std::string("enc:v1:AAAAAAAAAAAAAAA"),  // 11 bytes, shorter than a nonce
                            std::string("enc:v1:A")}) {
        EXPECT_EQ(errorOf([&] { box.vault.Decrypt(bad); }), format) << bad;
    }
    const std::string auth = "AI 凭据解密失败，请检查主密钥";
    // A nonce and nothing else: too short for the tag.
    EXPECT_EQ(errorOf([&] { box.vault.Decrypt("enc:v1:" + toolkit::base64RawUrlEncode(std::string(12, 'n'))); }),
              auth);
    std::string sealed = box.vault.Encrypt("secret");
    std::string damaged = sealed;
    damaged[damaged.size() - 3] = damaged[damaged.size() - 3] == 'A' ? 'B' : 'A';
    EXPECT_EQ(errorOf([&] { box.vault.Decrypt(damaged); }), auth);

    KeyBox other;
    *other.key = std::string(32, 'z');
    EXPECT_EQ(errorOf([&] { other.vault.Decrypt(sealed); }), auth);
}

TEST(CredentialVault, FirstCipherStaysAfterKeyChange) {
    KeyBox box;
    *box.key = kKey32;
    std::string sealed = box.vault.Encrypt("secret");
    *box.key = std::string(40, 'q');
    EXPECT_EQ(box.vault.Decrypt(sealed), "secret");
    std::string later = box.vault.Encrypt("later");
    *box.key = kKey32;
    EXPECT_EQ(box.vault.Decrypt(later), "later");
    // Enabled follows the current value.
    *box.key = "";
    EXPECT_FALSE(box.vault.Enabled());
}

TEST(CredentialVault, ConcurrentUse) {
    KeyBox box;
    *box.key = kKey32;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                std::string plain = "secret-" + std::to_string(t) + "-" + std::to_string(i);
                if (box.vault.Decrypt(box.vault.Encrypt(plain)) != plain) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(CredentialVault, ReadsConfiguredKeyOnUse) {
    auto saved = config::get();
    auto vault = newAESCredentialVault();
    EXPECT_FALSE(vault->Enabled());
    auto next = std::make_shared<config::Server>(*saved);
    next->ai.encryptionKey = kKey32;
    config::publish(next);
    EXPECT_TRUE(vault->Enabled());
    EXPECT_EQ(vault->Decrypt(vault->Encrypt("v")), "v");
    config::publish(saved);
}

TEST(CredentialVault, RequireCredential) {
    for (std::string bad : {"", "   ", "********", "  ********\t"})
        EXPECT_EQ(errorOf([&] { requireCredential(bad, "账户 API Key"); }), "账户 API Key不能为空") << bad;
    EXPECT_NO_THROW(requireCredential("********x", "账户 API Key"));
    EXPECT_NO_THROW(requireCredential("sk-1", "账户 API Key"));
}

TEST(Redaction, Table) {
    struct Case {
        std::string in;
        std::vector<std::string> secrets;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"Authorization: Bearer sk-abc123", {}, "Authorization: Bearer ********"},
        {"authorization=bearer   sk-abc,next", {}, "authorization=bearer ********,next"},
        {"AUTHORIZATION: BEARER sk-abc", {}, "AUTHORIZATION:********"},
        {"Authorization:Bearer\tsk-abc", {}, "Authorization:********"},
        {"x-api-key: sk-1; rest", {}, "x-api-key:********; rest"},
        {"X-Api-Key=sk-1 rest", {}, "X-Api-Key=******** rest"},
        {"api_key=abc:def", {}, "api_key=********"},
        {"apikey : v1 and API-KEY: v2", {}, "apikey :******** and API-KEY:********"},
        {"upstream said: invalid key", {}, "upstream said: invalid key"},
        {"error for sk-secret-1 at sk-secret-1", {"  sk-secret-1 "}, "error for ******** at ********"},
        {"token abc", {"", "   "}, "token abc"},
        {"key=api_key:zzz and pw hunter2", {"hunter2"}, "key=api_key:******** and pw ********"},
        {"", {"x"}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(redactSensitiveText(c.in, c.secrets), c.out) << c.in;
}

TEST(Redaction, LargeBodyIsLinear) {
    std::string body;
    body.reserve(32u << 20);
    while (body.size() < (32u << 20)) body += "api_key=sk-aaaaaaaaaaaaaaaaaaaa Authorization: Bearer tok x-api-key ";
    auto start = std::chrono::steady_clock::now();
    std::string out = redactSensitiveText(body, {"tok"});
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(out.find("sk-aaaa"), std::string::npos);
    EXPECT_NE(out.find("api_key=********"), std::string::npos);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), 10);

    // A single value as long as the body, and a body without any label.
    std::string one = "api_key=" + std::string(32u << 20, 'v');
    EXPECT_EQ(redactSensitiveText(one), "api_key=********");
    std::string plain(32u << 20, 'a');
    EXPECT_EQ(redactSensitiveText(plain).size(), plain.size());
}

}  // namespace
}  // namespace dv::ai
