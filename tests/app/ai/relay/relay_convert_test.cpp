#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "app/ai/service/relay/gateway_convert.h"
#include "core/error.h"

using dv::ai::ChatRequest;
using dv::llm::ContentPart;
using dv::llm::Role;
using nlohmann::json;

namespace {

std::string openAIError(const std::string& body) {
    try {
        dv::ai::parseOpenAIRequest(body);
    } catch (const dv::Error& e) {
        EXPECT_EQ(e.status(), 400);
        return e.what();
    }
    return "";
}

std::string anthropicError(const std::string& body) {
    try {
        dv::ai::parseAnthropicRequest(body);
    } catch (const dv::Error& e) {
        EXPECT_EQ(e.status(), 400);
        return e.what();
    }
    return "";
}

json msgs(int n) {
    json list = json::array();
    for (int i = 0; i < n; ++i) list.push_back({{"role", "user"}, {"content", "hi"}});
    return list;
}

json tools(int n, const char* type = "function") {
    json list = json::array();
    for (int i = 0; i < n; ++i) list.push_back({{"type", type}, {"function", {{"name", "t" + std::to_string(i)}}}});
    return list;
}

}  // namespace

TEST(RelayOpenAIParse, RefusalsInOrder) {
    struct Case {
        json body;
        std::string message;  // prefix
    };
    std::string m200(200, 'm');
    std::vector<Case> cases = {
        {nullptr, "请求体缺少 model 字段"},
        {{{"model", "  "}, {"messages", msgs(1)}}, "请求体缺少 model 字段"},
        {{{"model", m200 + "x"}, {"messages", msgs(1)}}, "model 长度不能超过 200 个字符"},
        {{{"model", "m"}, {"messages", json::array()}}, "messages 数量必须在 1 到 256 之间"},
        {{{"model", "m"}, {"messages", msgs(257)}}, "messages 数量必须在 1 到 256 之间"},
        {{{"model", "m"}, {"messages", msgs(1)}, {"tools", tools(129, "web")}}, "tools 数量不能超过 128"},
        {{{"model", "m"}, {"messages", msgs(1)}, {"max_tokens", 1.5}}, "请求体不是有效 JSON: "},
        {{{"model", "m"}, {"messages", msgs(1)}, {"stream", "true"}}, "请求体不是有效 JSON: "},
        {{{"model", "m"}, {"messages", {{{"role", "function"}, {"content", "x"}}}}}, "不支持的消息角色: function"},
        {{{"model", "m"}, {"messages", {{{"role", "user"}, {"content", 5}}}}}, "message.content 必须是字符串或内容数组"},
        {{{"model", "m"}, {"messages", {{{"role", "user"}, {"content", {{{"type", "image_url"}, {"image_url", "x"}}}}}}}},
         "message.content 必须是字符串或内容数组"},
        {{{"model", "m"}, {"messages", {{{"role", "user"}, {"content", json::array({json{{"type", "text"}}})}}}}},
         ""},
        {{{"model", "m"}, {"messages", msgs(1)}, {"tools", {{{"type", "function"}, {"function", {{"name", " "}}}}}}},
         "工具名称不能为空且不能超过 128 个字符"},
        {{{"model", "m"}, {"messages", msgs(1)}, {"tools", {{{"function", {{"name", std::string(129, 'n')}}}}}}},
         "工具名称不能为空且不能超过 128 个字符"},
    };
    json many = json::array();
    for (int i = 0; i < 257; ++i) many.push_back({{"type", "text"}, {"text", "x"}});
    cases.push_back({{{"model", "m"}, {"messages", {{{"role", "user"}, {"content", many}}}}}, "单条消息内容块不能超过 256"});
    for (const auto& c : cases) {
        std::string err = openAIError(c.body.dump());
        if (c.message.empty())
            EXPECT_EQ(err, "") << c.body.dump();
        else
            EXPECT_EQ(err.rfind(c.message, 0), 0u) << c.body.dump() << " -> " << err;
    }
    EXPECT_EQ(openAIError("{not json").rfind("请求体不是有效 JSON: ", 0), 0u);
    // Limits are inclusive.
    EXPECT_EQ(openAIError(json{{"model", " " + m200 + " "}, {"messages", msgs(256)}, {"tools", tools(128)}}.dump()), "");
}

TEST(RelayOpenAIParse, ConvertsMessagesToolsAndOptions) {
    json body = {
        {"model", "  gpt-x "},
        {"stream", true},
        {"max_completion_tokens", 0},
        {"max_tokens", 300},
        {"temperature", 0.5},
        {"seed", 7},
        {"stop", "END"},
        {"tool_choice", {{"type", "function"}, {"function", {{"name", "lookup"}}}}},
        {"messages",
         {{{"role", "system"}, {"content", "be brief"}},
          {{"role", " USER "}, {"content", {{{"type", "text"}, {"text", "look"}},
                                             {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AAA"}, {"detail", "low"}}}},
                                             {{"type", "input_audio"}}}}},
          {{"role", "developer"}, {"content", {{{"type", "text"}, {"text", "dev"}}}}},
          {{"role", "system"}, {"content", ""}},
          {{"role", "assistant"},
           {"content", nullptr},
           {"tool_calls",
            {{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "lookup"}, {"arguments", "{\"q\":1}"}}}},
             {{"id", "c2"}, {"function", {{"name", "other"}, {"arguments", {{"a", 2}}}}}},
             {{"id", "c3"}, {"function", {{"name", "none"}}}}}}},
          {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", {{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}}}},
          {{"role", "tool"}, {"tool_call_id", "zz"}, {"content", "x"}}}},
        {"tools", {{{"type", "function"}, {"function", {{"name", "lookup"}, {"description", "d"}, {"parameters", {{"type", "object"}}}}}},
                   {{"type", "retrieval"}}}},
        {"n", 3},
    };
    ChatRequest r = dv::ai::parseOpenAIRequest(body.dump());
    EXPECT_EQ(r.model, "gpt-x");
    EXPECT_TRUE(r.stream);
    EXPECT_EQ(r.params.maxTokens, 300);
    EXPECT_EQ(r.params.temperature, 0.5);
    EXPECT_EQ(r.params.seed, 7);
    EXPECT_FALSE(r.params.topK);
    EXPECT_EQ(r.params.stopSequences, std::vector<std::string>{"END"});
    EXPECT_EQ(r.params.toolChoice, "lookup");
    EXPECT_EQ(r.params.system, "be brief\ndev");
    ASSERT_EQ(r.params.messages.size(), 4u);
    const auto& user = r.params.messages[0];
    EXPECT_EQ(user.role, Role::User);
    ASSERT_EQ(user.parts.size(), 2u);
    EXPECT_EQ(user.parts[1].type, ContentPart::Type::Image);
    EXPECT_EQ(user.parts[1].url, "data:image/png;base64,AAA");
    EXPECT_EQ(user.parts[1].detail, "low");
    const auto& asst = r.params.messages[1];
    EXPECT_EQ(asst.role, Role::Assistant);
    ASSERT_EQ(asst.parts.size(), 3u);
    EXPECT_EQ(asst.parts[0].input, "{\"q\":1}");
    EXPECT_EQ(asst.parts[1].input, "{\"a\":2}");
    EXPECT_EQ(asst.parts[2].input, "{}");
    const auto& tool = r.params.messages[2];
    EXPECT_EQ(tool.role, Role::Tool);
    ASSERT_EQ(tool.parts.size(), 1u);
    EXPECT_EQ(tool.parts[0].toolName, "lookup");
    EXPECT_EQ(tool.parts[0].output, "a\nb");
    EXPECT_EQ(r.params.messages[3].parts[0].toolName, "");
    ASSERT_EQ(r.params.tools.size(), 1u);
    EXPECT_EQ(r.params.tools[0].inputSchema, "{\"type\":\"object\"}");

    EXPECT_TRUE(dv::ai::isAudioChatRequest(body.dump()));
    body["messages"][1]["content"].erase(2);
    EXPECT_FALSE(dv::ai::isAudioChatRequest(body.dump()));
    EXPECT_FALSE(dv::ai::isAudioChatRequest("nope"));
}

TEST(RelayOpenAIParse, LimitStopAndChoiceVariants) {
    auto parse = [](json extra) {
        json body = {{"model", "m"}, {"messages", msgs(1)}};
        body.update(extra);
        return dv::ai::parseOpenAIRequest(body.dump()).params;
    };
    EXPECT_EQ(parse({{"max_completion_tokens", 100}, {"max_tokens", 300}}).maxTokens, 100);
    EXPECT_FALSE(parse({{"max_completion_tokens", 0}}).maxTokens);
    EXPECT_TRUE(parse({{"stop", ""}}).stopSequences.empty());
    EXPECT_EQ(parse({{"stop", {"a", "b"}}}).stopSequences.size(), 2u);
    EXPECT_TRUE(parse({{"stop", {"a", 1}}}).stopSequences.empty());
    EXPECT_EQ(parse({{"tool_choice", "required"}}).toolChoice, "required");
    EXPECT_FALSE(parse({{"tool_choice", 3}}).toolChoice);
}

TEST(RelayOpenAIEncode, AnswerShape) {
    dv::llm::GenerateResult r;
    r.toolCalls = {{"c1", "f", "{\"x\":1}"}, {"c2", "g", "{}"}};
    r.finishReason = "tool-calls";
    r.usage = {100, 50, 0, 0, 20, 5};
    json a = dv::ai::buildOpenAIResponse("req", r);
    EXPECT_EQ(a["id"].get<std::string>().rfind("chatcmpl-", 0), 0u);
    EXPECT_EQ(a["model"], "req");
    EXPECT_EQ(a["object"], "chat.completion");
    const json& msg = a["choices"][0]["message"];
    EXPECT_TRUE(msg["content"].is_null());
    EXPECT_EQ(msg["tool_calls"][1]["function"]["arguments"], "{}");
    EXPECT_EQ(a["choices"][0]["finish_reason"], "tool_calls");
    EXPECT_EQ(a["usage"], json::parse(R"({"prompt_tokens":125,"completion_tokens":50,"total_tokens":175,
                                          "prompt_tokens_details":{"cached_tokens":20}})"));
    dv::llm::GenerateResult t;
    t.text = "hi";
    t.response = {"up-1", "up-model"};
    t.finishReason = "length";
    json b = dv::ai::buildOpenAIResponse("req", t);
    EXPECT_EQ(b["id"], "up-1");
    EXPECT_EQ(b["model"], "up-model");
    EXPECT_FALSE(b["choices"][0]["message"].contains("tool_calls"));
    EXPECT_EQ(b["choices"][0]["finish_reason"], "length");
    EXPECT_EQ(dv::ai::openAIFinishReason("content-filter"), std::string("content_filter"));
    EXPECT_EQ(dv::ai::openAIFinishReason("other"), std::string("stop"));
}

// The answers written straight to text must be the trees' dumps byte for
// byte: peers see the member order, the escapes and the replaced invalid UTF-8.
TEST(RelayEncode, TextEqualsTheTreesDump) {
    struct Case {
        const char* name;
        dv::llm::GenerateResult r;
    };
    auto result = [](std::string text, std::vector<dv::llm::ToolCall> calls, std::string finish, dv::llm::Usage u,
                     std::string model = "") {
        dv::llm::GenerateResult r;
        r.text = std::move(text);
        r.toolCalls = std::move(calls);
        r.finishReason = std::move(finish);
        r.usage = u;
        r.response = {"up-1", std::move(model)};
        return r;
    };
    const std::vector<Case> cases = {
        {"plain", result("pong", {}, "stop", {12, 3, 0, 0, 0, 0})},
        {"escapes and control bytes", result("a\"b\\c\n\r\t\b\f\x01\x1f\x7f</x>&", {}, "length", {1, 2, 3, 0, 0, 0})},
        {"non-ASCII text", result("你好, ünïcode \xF0\x9F\x98\x80", {}, "stop", {1, 1, 0, 0, 0, 0}, "up-model")},
        {"invalid UTF-8", result("ok\xC3(\xE2\x82 end\xFF", {}, "stop", {}, "m\xE9")},
        {"tool calls, no text", result("", {{"c1", "f", "{\"x\":1}"}, {"c\n2", "g", "{}"}}, "tool-calls", {100, 50, 0, 0, 20, 5})},
        {"tool calls with text", result("see", {{"c1", "f", "[]"}}, "tool-calls", {0, 0, 9, 4, 0, 0})},
        {"reasoning and cache details", result("x", {}, "content-filter", {-5, 7, 0, 6, 3, 0})},
        {"empty text", result("", {}, "", {})},
        {"tool inputs to rewrite", result("t", {{"c1", "f", "{\"b\":[1.50,\"\\u00e9\"],\"a\":null} "}, {"c2", "g", "not json"},
                                                {"c3", "h", "\"s\""}, {"c4", "i", ""}},
                                          "tool-calls", {1, 2, 3, 4, 5, 6})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dv::ai::encodeAnthropicResponse("req", c.r),
                  dv::ai::buildAnthropicResponse("req", c.r).dump(-1, ' ', false, json::error_handler_t::replace))
            << c.name;
    for (const auto& c : cases) {
        for (int attempt = 0;; ++attempt) {
            // Both stamp "created" with the clock: compare when they read the same second.
            const auto before = std::chrono::system_clock::now();
            const std::string text = dv::ai::encodeOpenAIResponse("req", c.r);
            const std::string dumped =
                dv::ai::buildOpenAIResponse("req", c.r).dump(-1, ' ', false, json::error_handler_t::replace);
            if (text != dumped && attempt < 3 &&
                std::chrono::floor<std::chrono::seconds>(before) !=
                    std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()))
                continue;
            EXPECT_EQ(text, dumped) << c.name;
            break;
        }
    }
}

TEST(RelayAnthropicParse, RefusalsInOrder) {
    struct Case {
        json body;
        std::string message;
    };
    std::vector<Case> cases = {
        {{{"model", "m"}}, "messages 数量必须在 1 到 256 之间"},
        {{{"model", "m"}, {"messages", msgs(1)}}, "max_tokens 必须大于 0"},
        {{{"model", "m"}, {"messages", msgs(1)}, {"max_tokens", 0}}, "max_tokens 必须大于 0"},
        {{{"model", "m"}, {"messages", msgs(1)}, {"max_tokens", "5"}}, "请求体不是有效 JSON: "},
        {{{"model", "m"}, {"messages", {{{"role", "user"}}}}, {"max_tokens", 5}}, "messages.content 必须是字符串或内容数组"},
        {{{"model", "m"}, {"messages", {{{"role", "user"}, {"content", {{"a", 1}}}}}}, {"max_tokens", 5}},
         "messages.content 必须是字符串或内容数组"},
        {{{"model", "m"}, {"messages", msgs(1)}, {"max_tokens", 5}, {"tools", {{{"name", ""}}}}},
         "工具名称不能为空且不能超过 128 个字符"},
        {{{"model", "m"}, {"messages", msgs(1)}, {"max_tokens", 5}, {"stop_sequences", {1}}}, "请求体不是有效 JSON: "},
    };
    for (const auto& c : cases) {
        std::string err = anthropicError(c.body.dump());
        EXPECT_EQ(err.rfind(c.message, 0), 0u) << c.body.dump() << " -> " << err;
    }
}

TEST(RelayAnthropicParse, ConvertsBlocks) {
    json body = {
        {"model", "claude-x"},
        {"max_tokens", 64},
        {"top_k", 5},
        {"stop_sequences", {"S"}},
        {"system", {{{"type", "text"}, {"text", "one"}}, {{"type", "text"}, {"text", "two"}}}},
        {"tool_choice", {{"type", "any"}}},
        {"messages",
         {{{"role", "system"}, {"content", "as user"}},
          {{"role", "ASSISTANT"}, {"content", {{{"type", "text"}, {"text", "calling"}}, {{"type", "tool_use"}, {"id", "t1"}, {"name", "f"}}}}},
          {{"role", "user"},
           {"content", {{{"type", "tool_result"}, {"tool_use_id", "t1"},
                         {"content", {{{"type", "text"}, {"text", "a"}}, {{"type", "image"}}, {{"type", "text"}, {"text", "b"}}}}},
                        {{"type", "text"}, {"text", "after"}}}}},
          {{"role", "user"},
           {"content", {{{"type", "text"}, {"text", "see"}},
                        {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "QUJD"}}}},
                        {{"type", "image"}, {"source", {{"type", "url"}, {"url", "https://x/y.png"}}}},
                        {{"type", "tool_result"}, {"tool_use_id", "t2"}, {"content", {{"k", 1}}}},
                        {{"type", "tool_result"}, {"tool_use_id", "t3"}, {"content", nullptr}},
                        {{"type", "thinking"}}}}},
          {{"role", "user"}, {"content", nullptr}}}},
        {"tools", {{{"name", "f"}, {"input_schema", {{"type", "object"}}}}}},
    };
    ChatRequest r = dv::ai::parseAnthropicRequest(body.dump());
    const auto& p = r.params;
    EXPECT_EQ(p.system, "one\ntwo");
    EXPECT_EQ(p.maxTokens, 64);
    EXPECT_EQ(p.topK, 5);
    EXPECT_EQ(p.toolChoice, "required");
    ASSERT_EQ(p.messages.size(), 5u);
    EXPECT_EQ(p.messages[0].role, Role::User);
    EXPECT_EQ(p.messages[1].role, Role::Assistant);
    EXPECT_EQ(p.messages[1].parts[1].input, "{}");
    EXPECT_EQ(p.messages[2].role, Role::Tool);
    EXPECT_EQ(p.messages[2].parts[0].output, "a\nb");
    EXPECT_EQ(p.messages[2].parts.size(), 2u);
    const auto& img = p.messages[3];
    EXPECT_EQ(img.role, Role::User);
    EXPECT_EQ(img.parts[1].url, "data:image/png;base64,QUJD");
    EXPECT_EQ(img.parts[1].mediaType, "image/png");
    EXPECT_EQ(img.parts[2].url, "https://x/y.png");
    EXPECT_EQ(img.parts[3].output, "{\"k\":1}");
    EXPECT_EQ(img.parts[4].output, "");
    EXPECT_EQ(img.parts.size(), 5u);
    ASSERT_EQ(p.messages[4].parts.size(), 1u);
    EXPECT_EQ(p.messages[4].parts[0].text, "");

    auto choice = [&](json tc) {
        json b = {{"model", "m"}, {"max_tokens", 1}, {"messages", msgs(1)}, {"tool_choice", tc}, {"system", {{"a", 1}}}};
        return dv::ai::parseAnthropicRequest(b.dump()).params;
    };
    EXPECT_EQ(choice({{"type", "tool"}, {"name", "f"}}).toolChoice, "f");
    EXPECT_EQ(choice({{"type", "auto"}}).toolChoice, "auto");
    EXPECT_FALSE(choice("auto").toolChoice);
    EXPECT_EQ(choice("auto").system, "");
}

TEST(RelayAnthropicEncode, AnswerShape) {
    dv::llm::GenerateResult r;
    r.text = "hello";
    r.toolCalls = {{"t1", "f", "not json"}};
    r.finishReason = "tool-calls";
    r.usage = {10, 5, 15, 0, 3, 2};
    json a = dv::ai::buildAnthropicResponse("claude", r);
    EXPECT_EQ(a["id"].get<std::string>().rfind("msg-", 0), 0u);
    EXPECT_EQ(a["type"], "message");
    EXPECT_EQ(a["content"].size(), 2u);
    EXPECT_EQ(a["content"][1]["input"], json::object());
    EXPECT_EQ(a["stop_reason"], "tool_use");
    EXPECT_TRUE(a["stop_sequence"].is_null());
    EXPECT_EQ(a["usage"], json::parse(R"({"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":3,
                                          "cache_creation_input_tokens":2})"));
    EXPECT_EQ(dv::ai::anthropicStopReason("length"), std::string("max_tokens"));
    EXPECT_EQ(dv::ai::buildAnthropicResponse("m", {})["content"], json::array());
}
