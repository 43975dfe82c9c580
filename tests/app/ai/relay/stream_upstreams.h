/*
 * Tells the same short answer in three provider dialects, so that differences in a gateway's
 * output come from the dialect and not from the content. Each script yields the reasoning "plan",
 * the text Hi <you> & "friends" with a line break, a call of lookup with {"q":"x"}, and usage of
 * 30 prompt tokens, 10 of them cached, and 9 output tokens. A test serves the events in order
 * through the fake provider and reads them with a model of the matching kind.
 */
#pragma once
// One streamed answer per upstream dialect, as a fake provider sends it:
// reasoning, text with characters that need escaping, one tool call, usage.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/types.h"
#include "support/fake_upstream.h"

namespace dv::test {

struct UpstreamScript {
    const char* name;  // golden file stem
    std::string protocol;  // provider protocol of the gateway
    llm::ProviderKind kind;
    std::vector<std::string> events;
};

inline std::vector<UpstreamScript> upstreamScripts() {
    using nlohmann::json;
    // The finish reason defaults to JSON null, which is sent along in the frames before the last
    // one, as the chat completions stream does.
    auto chat = [](json delta, json finish = nullptr) {
        return sseData(json{{"id", "up-1"}, {"model", "up-model"},
                            {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}});
    };
    // A null id or name is left out of the frame. Only the first fragment of a call carries them;
    // later ones are tied to it by index alone.
    auto call = [](int index, const char* id, const char* name, const char* args) {
        json tc = {{"index", index}, {"function", {{"arguments", args}}}};
        if (id) tc["id"] = id;
        if (name) tc["function"]["name"] = name;
        return json{{"tool_calls", {tc}}};
    };
    std::vector<UpstreamScript> out;
    // The arguments come in two pieces, {"q": and "x"}, neither of which is valid JSON by itself.
    // Usage follows the finish reason in a frame of its own with no choices, so a reader that
    // stops at the finish would lose it.
    out.push_back({"openai", "compat", llm::ProviderKind::OpenAICompatible,
                   {chat({{"role", "assistant"}, {"content", ""}}), chat({{"reasoning_content", "plan"}}),
                    chat({{"content", "Hi <you> & "}}), chat({{"content", "\"friends\"\n"}}),
                    chat(call(0, "call_a", "lookup", "")), chat(call(0, nullptr, nullptr, "{\"q\":")),
                    chat(call(0, nullptr, nullptr, "\"x\"}")), chat(json::object(), "tool_calls"),
                    sseData(json::parse(R"({"id":"up-1","choices":[],"usage":{"prompt_tokens":30,"completion_tokens":9,
                        "total_tokens":39,"prompt_tokens_details":{"cached_tokens":10}}})")),
                    "data: [DONE]\n\n"}});
    // Parsing the literal makes a malformed script throw here, before it can reach the model.
    auto ev = [](const char* name, const char* data) { return sseEvent(name, json::parse(data)); };
    // Here input_tokens leaves out the cached part: 20 plus 10 cache reads gives the 30 prompt
    // tokens that the other dialects report as one number. The output count of 1 in message_start
    // is replaced by the final 9 in message_delta.
    out.push_back({"anthropic", "anthropic", llm::ProviderKind::Anthropic,
                   {ev("message_start", R"({"type":"message_start","message":{"id":"msg_up","model":"claude-up",
                        "usage":{"input_tokens":20,"output_tokens":1,"cache_read_input_tokens":10,"cache_creation_input_tokens":0}}})"),
                    ev("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})"),
                    ev("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"plan"}})"),
                    ev("content_block_stop", R"({"type":"content_block_stop","index":0})"),
                    ev("content_block_start", R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})"),
                    ev("content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Hi <you> & "}})"),
                    ev("content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"\"friends\"\n"}})"),
                    ev("content_block_stop", R"({"type":"content_block_stop","index":1})"),
                    ev("content_block_start", R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_a","name":"lookup","input":{}}})"),
                    ev("content_block_delta", R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"q\":"}})"),
                    ev("content_block_delta", R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"\"x\"}"}})"),
                    ev("content_block_stop", R"({"type":"content_block_stop","index":2})"),
                    ev("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":9}})"),
                    ev("message_stop", R"({"type":"message_stop"})")}});
    // The call arrives whole, with its arguments as an object and without an ID, in the same event
    // as the end of the text. The finish reason is STOP even though a tool is called, so only the
    // functionCall part shows that there is a call.
    out.push_back({"gemini", "gemini", llm::ProviderKind::Gemini,
                   {sseData(json::parse(R"({"candidates":[{"content":{"role":"model","parts":[{"text":"plan","thought":true}]}}],"responseId":"g1"})")),
                    sseData(json::parse(R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Hi <you> & "}]}}]})")),
                    sseData(json::parse(R"({"candidates":[{"content":{"role":"model","parts":[{"text":"\"friends\"\n"},
                        {"functionCall":{"name":"lookup","args":{"q":"x"}}}]},"finishReason":"STOP"}],
                        "usageMetadata":{"promptTokenCount":30,"cachedContentTokenCount":10,"candidatesTokenCount":9,"totalTokenCount":39}})"))}});
    return out;
}

}  // namespace dv::test
