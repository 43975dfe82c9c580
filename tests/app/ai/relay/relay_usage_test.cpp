/*
 * Checks the relay's helper functions on fixed strings: token usage parsing, image counting, UTF-8
 * truncation, and error bodies with secrets masked. Each call stands alone and no server is
 * involved. Malformed input is part of the contract, giving zero counts or replacement text
 * instead of an exception.
 */
#include <gtest/gtest.h>

#include "app/ai/service/relay/gateway_errors.h"
#include "app/ai/service/relay/gateway_route.h"
#include "app/ai/service/relay/gateway_usage.h"

using nlohmann::json;

TEST(RelayUsage, ParsesBothNamingSchemes) {
    // Cached tokens are part of input_tokens, so they are taken out of the prompt count: 100 - 30
    // = 70.
    auto u = dv::ai::parseUsage(R"({"usage":{"input_tokens":100,"input_tokens_details":{"cached_tokens":30},"output_tokens":20}})");
    EXPECT_EQ(u.promptTokens, 70);
    EXPECT_EQ(u.cacheReadTokens, 30);
    EXPECT_EQ(u.completionTokens, 20);
    // A lone total is booked entirely as prompt tokens.
    u = dv::ai::parseUsage(R"({"usage":{"total_tokens":50}})");
    EXPECT_EQ(u.promptTokens, 50);
    EXPECT_EQ(u.completionTokens, 0);
    // Image tokens are split off the prompt, 10 - 4 = 6. The quoted "5" is not read as a number
    // and counts as 0, while the reasoning count is kept regardless.
    u = dv::ai::parseUsage(R"({"usage":{"prompt_tokens":10,"completion_tokens":"5",
        "prompt_tokens_details":{"image_tokens":4},"completion_tokens_details":{"reasoning_tokens":2}}})");
    EXPECT_EQ(u.promptTokens, 6);
    EXPECT_EQ(u.inputImageTokens, 4);
    EXPECT_EQ(u.completionTokens, 0);
    EXPECT_EQ(u.reasoningTokens, 2);
    EXPECT_EQ(dv::ai::parseUsage("not json").promptTokens, 0);
}

TEST(RelayUsage, CountsImages) {
    EXPECT_EQ(dv::ai::countRequestImages(R"({"messages":[{"content":[{"type":"image_url"},{"type":"image_url"},
        {"x":{"type":"input_image"}},{"type":"Image"}]}]})"), 3);
    EXPECT_EQ(dv::ai::countRequestImages("{"), 0);
    EXPECT_EQ(dv::ai::countResponseImages(R"({"data":[{"b64_json":"a"},{"b64_json":"b"},{"url":"c"}]})"), 3);
    EXPECT_EQ(dv::ai::countResponseImages(R"({"data":[{}],"output":[{"type":"output_image"}]})"), 1);
}

TEST(RelayUsage, TruncatesOnCharacterBoundaries) {
    std::string text;
    for (int i = 0; i < 400; ++i) text += "错";  // 1200 bytes
    // Each character takes 3 bytes, so 333 of them fill 999 bytes and the one byte left over is
    // not used for a partial character.
    std::string cut = dv::ai::truncateUTF8(text, 1000);
    EXPECT_EQ(cut.size(), 999u);
    // The run of two invalid bytes becomes a single U+FFFD. The literals are split because "c" is
    // a hex digit and would otherwise join the escape before it.
    EXPECT_EQ(dv::ai::truncateUTF8("ab\xff\xfe" "c", 100), "ab\xEF\xBF\xBD" "c");
    EXPECT_EQ(dv::ai::truncateUTF8("abc", 0), "");
    EXPECT_EQ(dv::ai::truncateUTF8("abc", 3), "abc");
}

TEST(RelayErrors, BodiesAndMasking) {
    EXPECT_EQ(dv::ai::gatewayErrorBody(dv::ai::Dialect::OpenAI, 429, "m"),
              json::parse(R"({"error":{"code":null,"message":"m","type":"invalid_request_error"}})"));
    EXPECT_EQ(dv::ai::gatewayErrorBody(dv::ai::Dialect::Anthropic, 502, "m"),
              json::parse(R"({"type":"error","error":{"type":"api_error","message":"m"}})"));
    EXPECT_STREQ(dv::ai::gatewayErrorType(404), "invalid_request_error");
    EXPECT_STREQ(dv::ai::gatewayErrorType(500), "api_error");
    EXPECT_EQ(dv::ai::errorText(""), "unknown error");
    EXPECT_EQ(dv::ai::errorText("upstream said Authorization: Bearer sk-live-123"),
              "upstream said Authorization: Bearer ********");
    // These secrets follow no recognizable pattern, so they can only be masked by comparing the
    // text with the values held in the target.
    dv::ai::RouteTarget t;
    t.account.ApiKey = "acct-secret";
    t.proxy.emplace();
    t.proxy->Password = "proxy-pass";
    EXPECT_EQ(dv::ai::gatewayCallClientError("dial proxy-pass failed for acct-secret", t),
              "dial ******** failed for ********");
}
