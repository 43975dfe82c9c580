// OpenAI Responses API, the OpenAI kind's default.
#include "llm/codec.h"

namespace dv::llm::detail {

namespace {

// Splits the prompt count so that inputTokens leaves out the cached part, as Usage requires. With
// input_tokens 120 and cached_tokens 100, cacheReadTokens is 100 and inputTokens is 20. The clamp
// keeps inputTokens at 0 if a server reports more cached than input tokens. Anything but a JSON
// object gives all zeros.
Usage responsesUsage(const json& u) {
    Usage out;
    if (!u.is_object()) return out;
    int64_t input = intAt(u, "input_tokens");
    int64_t cached = u.contains("input_tokens_details") ? intAt(u["input_tokens_details"], "cached_tokens") : 0;
    out.cacheReadTokens = cached;
    out.inputTokens = std::max<int64_t>(0, input - cached);
    out.outputTokens = intAt(u, "output_tokens");
    if (u.contains("output_tokens_details"))
        out.reasoningTokens = intAt(u["output_tokens_details"], "reasoning_tokens");
    out.totalTokens = intAt(u, "total_tokens");
    return out;
}

// Finish reason of a finished response object.
std::string responseFinish(const json& resp, bool toolCalls) {
    // An incomplete or failed status wins over toolCalls, so a response cut off by its token limit
    // reports "length" even when it holds calls.
    std::string status = strAt(resp, "status");
    if (status == "incomplete") {
        std::string why = resp.contains("incomplete_details") ? strAt(resp["incomplete_details"], "reason") : "";
        if (why == "max_output_tokens") return "length";
        if (why == "content_filter") return "content-filter";
        return "other";
    }
    if (status == "failed") return "error";
    return toolCalls ? "tool-calls" : "stop";
}

// Accepts arguments as JSON text or as a plain JSON value, which is dumped to text. Absent or null
// arguments give an empty string, and the callers decide what that stands for.
std::string argumentsText(const json& item) {
    if (!item.contains("arguments")) return {};
    const json& a = item["arguments"];
    return a.is_string() ? a.get<std::string>() : (a.is_null() ? std::string() : a.dump());
}

// Joins the non-empty texts with newlines. The summary is tried first, and content is read only if
// the summary gave nothing, so the two are never mixed.
std::string reasoningText(const json& item) {
    std::string out;
    for (const char* key : {"summary", "content"}) {
        if (!item.contains(key) || !item[key].is_array()) continue;
        for (const auto& s : item[key]) {
            std::string t = strAt(s, "text");
            if (t.empty()) continue;
            if (!out.empty()) out += '\n';
            out += t;
        }
        if (!out.empty()) break;
    }
    return out;
}

// Flattens messages into the API's item list, where calls and their results are items of their
// own, next to the messages and linked by call_id.
json encodeInput(const GenerateParams& params) {
    json input = json::array();
    for (const auto& m : params.messages) {
        if (m.role == Role::Assistant) {
            // All text parts of an assistant turn become one output_text message, placed before
            // the turn's calls whatever the order of the parts. A turn without text adds no
            // message, only its calls.
            std::string text;
            for (const auto& p : m.parts)
                if (p.type == ContentPart::Type::Text) text += p.text;
            if (!text.empty())
                input.push_back({{"role", "assistant"}, {"content", json::array({{{"type", "output_text"}, {"text", text}}})}});
            // A call without input is sent with "{}", so that arguments is still JSON text.
            for (const auto& p : m.parts)
                if (p.type == ContentPart::Type::ToolCall)
                    input.push_back({{"type", "function_call"},
                                     {"call_id", p.toolCallId},
                                     {"name", p.toolName},
                                     {"arguments", p.input.empty() ? "{}" : p.input}});
            continue;
        }
        // User and Tool messages share this path. Results go straight to input while text and
        // images are collected, so the parts text, result come out as result, then user message.
        json content = json::array();
        for (const auto& p : m.parts) {
            if (p.type == ContentPart::Type::ToolResult) {
                input.push_back({{"type", "function_call_output"}, {"call_id", p.toolCallId}, {"output", p.output}});
            } else if (p.type == ContentPart::Type::Text) {
                content.push_back({{"type", "input_text"}, {"text", p.text}});
            } else if (p.type == ContentPart::Type::Image) {
                json img = {{"type", "input_image"}, {"image_url", p.url}};
                if (!p.detail.empty()) img["detail"] = p.detail;
                content.push_back(img);
            }
        }
        // A message made only of tool results leaves content empty and adds no user item.
        if (!content.empty()) input.push_back({{"role", "user"}, {"content", content}});
    }
    return input;
}

// Turns the events of one stream into chunks through b_, which keeps the state of open calls,
// usage and metadata between events. One instance therefore serves one stream.
class ResponsesDecoder : public StreamDecoder {
public:
    void onEvent(const SseEvent& e, std::vector<StreamChunk>& out) override {
        // Each call may bring a different vector, so the pointer is renewed before b_ is used.
        out_ = &out;
        if (b_.finished()) return;
        // With exceptions turned off, a parse failure comes back as a discarded value and is
        // reported as an error chunk.
        json j = json::parse(e.data, nullptr, false);
        if (j.is_discarded()) {
            b_.error("上游流数据不是有效 JSON: " + e.data.substr(0, 200));
            return;
        }
        std::string type = strAt(j, "type");
        // The SSE event name stands in when the JSON carries no type.
        if (type.empty()) type = e.event;
        if (type == "response.created" || type == "response.in_progress") {
            meta(j.value("response", json::object()));
        } else if (type == "response.output_text.delta") {
            b_.text(strAt(j, "delta"));
        } else if (type == "response.reasoning_summary_text.delta" || type == "response.reasoning_text.delta") {
            b_.reasoning(strAt(j, "delta"));
        } else if (type == "response.output_item.added") {
            const json item = j.value("item", json::object());
            if (strAt(item, "type") == "function_call")
                b_.startCall(key(j, item), strAt(item, "call_id"), strAt(item, "name"), argumentsText(item));
        } else if (type == "response.function_call_arguments.delta") {
            // Delta events hold no item object, so the empty one makes key() look at item_id and
            // then at output_index.
            b_.callDelta(key(j, json::object()), strAt(j, "delta"));
        } else if (type == "response.output_item.done") {
            const json item = j.value("item", json::object());
            if (strAt(item, "type") == "function_call") {
                std::string k = key(j, item);
                // A server may send the finished item without announcing it first; the call is
                // then started here, before it is completed.
                if (!b_.hasCall(k)) b_.startCall(k, strAt(item, "call_id"), strAt(item, "name"));
                std::string args = argumentsText(item);
                // A null pointer tells the builder that the finished item brought no arguments of
                // its own.
                b_.completeCall(k, args.empty() ? nullptr : &args);
            }
        } else if (type == "response.completed" || type == "response.incomplete") {
            const json resp = j.value("response", json::object());
            meta(resp);
            // Usage and finish reason are set before finish(), because the finish chunk carries
            // them.
            b_.usage = responsesUsage(resp.value("usage", json::object()));
            b_.finishReason = responseFinish(resp, b_.sawToolCalls());
            b_.finish();
        } else if (type == "response.failed") {
            const json resp = j.value("response", json::object());
            b_.error(resp.contains("error") && resp["error"].is_object() ? errorMessage(resp) : "上游响应失败");
        } else if (type == "error") {
            // The message may sit in a nested error object or at the top level of the event.
            b_.error(j.contains("error") ? errorMessage(j) : strAt(j, "message"));
        }
    }

    // The end of the body adds no chunk, so a stream that stops before its closing event yields no
    // finish chunk.
    void onEnd(std::vector<StreamChunk>&) override {}

private:
    // The first non-empty value is kept, so the closing event only fills in what earlier events
    // left out.
    void meta(const json& resp) {
        if (b_.meta.id.empty()) b_.meta.id = strAt(resp, "id");
        if (b_.meta.model.empty()) b_.meta.model = strAt(resp, "model");
    }
    // Calls are named by their item ID in deltas; the output index is the
    // fallback for servers that leave it out.
    static std::string key(const json& event, const json& item) {
        // The added, delta and done events of one call must give the same key. An event without
        // any ID and with output_index 2 gives "#2".
        std::string id = strAt(item, "id");
        if (id.empty()) id = strAt(event, "item_id");
        if (!id.empty()) return id;
        return "#" + std::to_string(intAt(event, "output_index"));
    }

    // Must stay declared before b_, which is initialised from it; members are initialised in
    // declaration order.
    std::vector<StreamChunk>* out_ = nullptr;
    ChunkBuilder b_{out_};
};

class ResponsesCodec : public Codec {
public:
    HttpRequest encode(const ModelConfig& config, const GenerateParams& p, bool stream) const override {
        // The Responses API takes no stop sequences, seed, top-k or
        // penalties; those parameters are left out.
        json body = {{"model", config.model}, {"input", encodeInput(p)}};
        if (!p.system.empty()) body["instructions"] = p.system;
        if (p.maxTokens) body["max_output_tokens"] = *p.maxTokens;
        if (p.temperature) body["temperature"] = *p.temperature;
        if (p.topP) body["top_p"] = *p.topP;
        if (!p.tools.empty()) {
            json tools = json::array();
            for (const auto& t : p.tools) {
                json tool = {{"type", "function"},
                             {"name", t.name},
                             {"parameters", parseObjectOr(t.inputSchema, {{"type", "object"}, {"properties", json::object()}})}};
                if (!t.description.empty()) tool["description"] = t.description;
                tools.push_back(tool);
            }
            body["tools"] = tools;
            // A tool choice is sent only along with tools. The three mode words pass unchanged,
            // and any other value is taken as the name of the function to call.
            if (p.toolChoice && !p.toolChoice->empty()) {
                const std::string& c = *p.toolChoice;
                if (c == "auto" || c == "none" || c == "required")
                    body["tool_choice"] = c;
                else
                    body["tool_choice"] = {{"type", "function"}, {"name", c}};
            }
        }
        // A value that is not a string is ignored. Setting an effort also asks for a reasoning
        // summary.
        if (auto it = p.providerOptions.find("reasoningEffort"); it != p.providerOptions.end() && it->second.is_string())
            body["reasoning"] = {{"effort", it->second}, {"summary", "auto"}};
        if (stream) body["stream"] = true;
        HttpRequest r;
        r.method = "POST";
        // Only the endpoint name is added, so the base URL must already hold any version segment
        // such as "/v1".
        r.url = trimSlashes(config.baseURL) + "/responses";
        r.headers.push_back({"Content-Type", "application/json"});
        if (stream) r.headers.push_back({"Accept", "text/event-stream"});
        if (!config.apiKey.empty()) r.headers.push_back({"Authorization", "Bearer " + config.apiKey});
        r.body = body.dump();
        return r;
    }

    GenerateResult decode(const json& j) const override {
        GenerateResult r;
        // Throws only if there is an error object and no output. A null error is no failure, and a
        // response with both is decoded, its status then setting the finish reason.
        if (j.contains("error") && j["error"].is_object() && !j.contains("output"))
            throw dv::Error("上游返回错误: " + errorMessage(j));
        r.response.id = strAt(j, "id");
        r.response.model = strAt(j, "model");
        r.usage = responsesUsage(j.value("usage", json::object()));
        if (j.contains("output") && j["output"].is_array()) {
            for (const auto& item : j["output"]) {
                std::string type = strAt(item, "type");
                if (type == "message" && item.contains("content") && item["content"].is_array()) {
                    for (const auto& c : item["content"])
                        if (strAt(c, "type") == "output_text") r.text += strAt(c, "text");
                } else if (type == "reasoning") {
                    std::string t = reasoningText(item);
                    // Texts of several reasoning items are separated by a newline, with none
                    // before the first.
                    if (!t.empty()) r.reasoning += (r.reasoning.empty() ? "" : "\n") + t;
                } else if (type == "function_call") {
                    std::string id = strAt(item, "call_id");
                    std::string args = argumentsText(item);
                    // A call without call_id gets a generated one, so a later result can still
                    // refer to it. Empty arguments become "{}".
                    r.toolCalls.push_back({id.empty() ? newCallId() : id, strAt(item, "name"), args.empty() ? "{}" : args});
                }
            }
        }
        // Must follow the loop, since it depends on whether any call was collected.
        r.finishReason = responseFinish(j, !r.toolCalls.empty());
        // Without a reported total, the sum includes the cached tokens taken out of inputTokens:
        // 20 + 100 cached + 30 output gives 150.
        if (r.usage.totalTokens == 0)
            r.usage.totalTokens = r.usage.inputTokens + r.usage.cacheReadTokens + r.usage.outputTokens;
        return r;
    }

    // Decoders carry state, so each stream gets a new one, while the codec itself has none.
    std::unique_ptr<StreamDecoder> decoder() const override { return std::make_unique<ResponsesDecoder>(); }
};

}  // namespace

std::unique_ptr<Codec> makeOpenAIResponsesCodec() { return std::make_unique<ResponsesCodec>(); }

}  // namespace dv::llm::detail
