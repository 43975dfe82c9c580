// Limits of the administrators' chat test.
#include <gtest/gtest.h>

#include "app/ai/service/relay/gateway_chat_test.h"
#include "core/error.h"

using namespace dv;
using namespace dv::ai;

namespace {

// The baseline that passes all checks, so that a case changing one thing has one possible error.
// Temperature and MaxTokens stay unset, which EncodedRequest relies on.
AIChatParams valid() {
    AIChatParams p;
    p.TokenID = 7;
    p.Model = "gpt-x";
    p.Messages = {{"user", "hi"}};
    return p;
}

// Turns the validator's outcome into a comparable string: the message of a dv::Error, or "" when
// nothing is thrown. An exception of another type is not caught and fails the test. It takes a
// pointer so that null can be passed as well.
std::string errorOf(const AIChatParams* p) {
    try {
        validateAIChatParams(p);
    } catch (const dv::Error& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(ChatTestRules, Limits) {
    struct Case {
        const char* name;
        std::function<void(AIChatParams&)> change;
        std::string error;
    };
    // Limits are tested on both sides where it matters: 64 messages pass and 65 fail, 32768 tokens
    // pass and 32769 fail. An empty error means the change must be accepted.
    const Case cases[] = {
        {"valid", [](AIChatParams&) {}, ""},
        {"no token", [](AIChatParams& p) { p.TokenID = 0; }, "tokenId 不能为空"},
        {"blank model", [](AIChatParams& p) { p.Model = "  "; }, "model 不能为空且不能超过 200 字节"},
        {"long model", [](AIChatParams& p) { p.Model = std::string(201, 'm'); }, "model 不能为空且不能超过 200 字节"},
        {"64 messages", [](AIChatParams& p) { p.Messages.assign(64, {"user", "x"}); }, ""},
        {"65 messages", [](AIChatParams& p) { p.Messages.assign(65, {"user", "x"}); }, "messages 数量必须在 1 到 64 之间"},
        {"none", [](AIChatParams& p) { p.Messages.clear(); }, "messages 数量必须在 1 到 64 之间"},
        {"role case", [](AIChatParams& p) { p.Messages = {{"User", "x"}}; }, "messages[0].role 无效"},
        {"system second", [](AIChatParams& p) { p.Messages = {{"user", "x"}, {"system", "y"}}; }, "system 消息只能位于 messages 首位"},
        {"system first", [](AIChatParams& p) { p.Messages = {{"system", "s"}, {"user", "x"}}; }, ""},
        {"no user", [](AIChatParams& p) { p.Messages = {{"system", "s"}, {"assistant", "x"}}; }, "messages 至少需要一条 user 消息"},
        {"blank content", [](AIChatParams& p) { p.Messages = {{"user", "x"}, {"assistant", " \n"}}; }, "messages[1].content 不能为空且不能超过 1 MiB"},
        {"1 MiB content", [](AIChatParams& p) { p.Messages = {{"user", std::string(1048576, 'a')}}; }, ""},
        {"1 MiB + 1", [](AIChatParams& p) { p.Messages = {{"user", std::string(1048577, 'a')}}; }, "messages[0].content 不能为空且不能超过 1 MiB"},
        {"4 MiB total", [](AIChatParams& p) { p.Messages.assign(4, {"user", std::string(1048576, 'a')}); }, ""},
        {"4 MiB + 1", [](AIChatParams& p) {
             // Four messages of 1048576 bytes make 4194304, exactly the total allowed, and each is
             // at its own limit too. The extra byte therefore needs a fifth message; added to one
             // of the four it would trip the 1 MiB check instead.
             p.Messages.assign(4, {"user", std::string(1048576, 'a')});
             p.Messages.push_back({"user", "b"});
         }, "messages 内容总计不能超过 4 MiB"},
        {"temperature 0", [](AIChatParams& p) { p.Temperature = 0; }, ""},
        {"temperature 2", [](AIChatParams& p) { p.Temperature = 2; }, ""},
        {"temperature 2.5", [](AIChatParams& p) { p.Temperature = 2.5; }, "temperature 必须在 0 到 2 之间"},
        {"temperature NaN", [](AIChatParams& p) { p.Temperature = std::nan(""); }, "temperature 必须在 0 到 2 之间"},
        {"maxTokens 32768", [](AIChatParams& p) { p.MaxTokens = 32768; }, ""},
        {"maxTokens 32769", [](AIChatParams& p) { p.MaxTokens = 32769; }, "maxTokens 必须在 0 到 32768 之间"},
        {"maxTokens -1", [](AIChatParams& p) { p.MaxTokens = -1; }, "maxTokens 必须在 0 到 32768 之间"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that no change carries over into the next.
        auto p = valid();
        c.change(p);
        EXPECT_EQ(errorOf(&p), c.error);
    }
    EXPECT_EQ(errorOf(nullptr), "聊天请求参数不能为空");
}

TEST(ChatTestRules, EncodedRequest) {
    auto p = valid();
    // The comparison is on exact text, so member order counts: names come out sorted. Unset
    // options are left out rather than sent as null or 0.
    EXPECT_EQ(encodeAIChatRequest(p), R"({"messages":[{"content":"hi","role":"user"}],"model":"gpt-x"})");
    p.Temperature = 0.5;
    p.MaxTokens = 64;
    // Options that are set take their sorted places. TokenID 7 appears in neither text, as it is
    // no part of the upstream request.
    EXPECT_EQ(encodeAIChatRequest(p), R"({"max_tokens":64,"messages":[{"content":"hi","role":"user"}],"model":"gpt-x","temperature":0.5})");
}
