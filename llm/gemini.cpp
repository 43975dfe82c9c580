// Google Gemini generateContent / streamGenerateContent (server-sent events).
#include "llm/codec.h"

namespace dv::llm::detail {

namespace {

// toolCalls matters because STOP is also what ends an answer that calls functions. MAX_TOKENS
// stays "length" even with calls, and an unlisted reason gives "tool-calls" or "other".
std::string mapFinish(const std::string& r, bool toolCalls) {
    if (r == "STOP") return toolCalls ? "tool-calls" : "stop";
    if (r == "MAX_TOKENS") return "length";
    if (r == "SAFETY" || r == "RECITATION" || r == "BLOCKLIST" || r == "PROHIBITED_CONTENT" || r == "SPII" ||
        r == "IMAGE_SAFETY")
        return "content-filter";
    if (r == "MALFORMED_FUNCTION_CALL") return "error";
    return toolCalls ? "tool-calls" : "other";
}

// Splits the prompt count into cached and fresh tokens. With prompt 100, cached 80, candidates 20
// and thoughts 5, the result is input 20, cache read 80, output 25 and reasoning 5.
Usage geminiUsage(const json& u) {
    Usage out;
    if (!u.is_object()) return out;
    int64_t prompt = intAt(u, "promptTokenCount");
    int64_t cached = intAt(u, "cachedContentTokenCount");
    int64_t thoughts = intAt(u, "thoughtsTokenCount");
    out.cacheReadTokens = cached;
    // Clamped so that a cached count above the prompt count cannot give negative input.
    out.inputTokens = std::max<int64_t>(0, prompt - cached);
    // Thinking is billed as output, so it counts there as well.
    out.outputTokens = intAt(u, "candidatesTokenCount") + thoughts;
    out.reasoningTokens = thoughts;
    out.totalTokens = intAt(u, "totalTokenCount");
    return out;
}

// Gemini takes an OpenAPI subset of JSON Schema; drop what it refuses.
void cleanSchema(json& s) {
    // Works in place and at every depth. Scalars and null pass through untouched, so the null that
    // stands for an unreadable schema may be handed in too.
    if (s.is_object()) {
        s.erase("$schema");
        s.erase("additionalProperties");
        s.erase("$id");
        for (auto& [k, v] : s.items()) {
            (void)k;
            cleanSchema(v);
        }
    } else if (s.is_array()) {
        for (auto& v : s) cleanSchema(v);
    }
}

// A data URL is sent inline, with the media type taken from the URL itself; another URL is passed
// on by reference, with the type from the part. Each branch has its own default type.
json imagePart(const ContentPart& p) {
    std::string media, data;
    if (isDataURL(p.url, &media, &data))
        return {{"inlineData", {{"mimeType", media.empty() ? "image/png" : media}, {"data", data}}}};
    return {{"fileData", {{"mimeType", p.mediaType.empty() ? "image/jpeg" : p.mediaType}, {"fileUri", p.url}}}};
}

json encodeContents(const GenerateParams& params) {
    // A tool result names its function; results converted from other
    // dialects may lack the name, so it is taken from the call with its ID.
    std::map<std::string, std::string> names;
    // A full pass before encoding, so the lookup does not depend on the order of messages. If an
    // ID occurs twice, the later call's name wins.
    for (const auto& m : params.messages)
        for (const auto& p : m.parts)
            if (p.type == ContentPart::Type::ToolCall) names[p.toolCallId] = p.toolName;

    json contents = json::array();
    for (const auto& m : params.messages) {
        json parts = json::array();
        for (const auto& p : m.parts) {
            switch (p.type) {
                case ContentPart::Type::Text:
                    // Empty text is dropped beside other parts but kept when it is the message's
                    // only part, so that message still yields a content.
                    if (!p.text.empty() || m.parts.size() == 1) parts.push_back({{"text", p.text}});
                    break;
                case ContentPart::Type::Image: parts.push_back(imagePart(p)); break;
                case ContentPart::Type::ToolCall:
                    parts.push_back({{"functionCall", {{"name", p.toolName}, {"args", parseObjectOr(p.input, json::object())}}}});
                    break;
                case ContentPart::Type::ToolResult: {
                    std::string name = p.toolName;
                    if (name.empty())
                        if (auto it = names.find(p.toolCallId); it != names.end()) name = it->second;
                    json response = parseObjectOr(p.output, nullptr);
                    // The response is sent as an object, so other output is wrapped: "42" becomes
                    // an object whose content is the string "42", while {"ok":true} goes as it is.
                    if (!response.is_object()) response = {{"name", name}, {"content", p.output}};
                    parts.push_back({{"functionResponse", {{"name", name}, {"response", response}}}});
                    break;
                }
            }
        }
        // Skipping here also lets the messages on either side of an empty one be joined when their
        // roles match.
        if (parts.empty()) continue;
        // All responses to one turn of parallel calls must come in one
        // content, so neighbours of the same role are joined.
        std::string role = m.role == Role::Assistant ? "model" : "user";
        // Two tool-result messages in a row thus become one "user" content with two
        // functionResponse parts.
        if (!contents.empty() && contents.back()["role"] == role) {
            for (auto& part : parts) contents.back()["parts"].push_back(std::move(part));
        } else {
            contents.push_back({{"role", role}, {"parts", parts}});
        }
    }
    return contents;
}

// Reads answer objects for both decode and GeminiDecoder. Its fields outlive a single piece, so a
// finish reason seen early is still known when the stream ends.
class GeminiState {
public:
    // One answer object, whole or a streamed piece of one.
    void apply(const json& j, ChunkBuilder& b) {
        if (b.meta.id.empty()) b.meta.id = strAt(j, "responseId");
        if (b.meta.model.empty()) b.meta.model = strAt(j, "modelVersion");
        // Replaces the earlier usage instead of adding to it: pieces reporting 10 and then 25
        // output tokens leave 25.
        if (j.contains("usageMetadata")) b.usage = geminiUsage(j["usageMetadata"]);
        if (!j.contains("candidates") || !j["candidates"].is_array() || j["candidates"].empty()) {
            // A blocked prompt has no candidates to read. The reason goes straight to the builder
            // and finish stays empty, so mapFinish is not applied to it.
            if (j.contains("promptFeedback") && !strAt(j["promptFeedback"], "blockReason").empty()) {
                b.finishReason = "content-filter";
                sawFinish = true;
            }
            return;
        }
        const json& cand = j["candidates"][0];
        if (cand.contains("content") && cand["content"].contains("parts") && cand["content"]["parts"].is_array()) {
            for (const auto& part : cand["content"]["parts"]) {
                if (part.contains("functionCall")) {
                    const json& fc = part["functionCall"];
                    // Arguments arrive complete, so no start or delta chunks are sent. Missing
                    // args become "{}", and wholeCall makes up an ID when there is none.
                    b.wholeCall(strAt(fc, "id"), strAt(fc, "name"), fc.value("args", json::object()).dump());
                } else if (part.contains("text") && part["text"].is_string()) {
                    if (part.value("thought", false))
                        b.reasoning(part["text"].get<std::string>());
                    else
                        b.text(part["text"].get<std::string>());
                }
            }
        }
        std::string fr = strAt(cand, "finishReason");
        if (!fr.empty()) {
            finish = fr;
            sawFinish = true;
        }
    }
    // Gemini's own word, unmapped, because mapping needs to know whether the whole answer held
    // tool calls.
    std::string finish;
    // Also set for a blocked prompt, where finish is empty; without it the stream would end with
    // no Finish chunk.
    bool sawFinish = false;
};

class GeminiDecoder : public StreamDecoder {
public:
    void onEvent(const SseEvent& e, std::vector<StreamChunk>& out) override {
        // Must come before any use of b_, which writes through this pointer; the vector belongs to
        // the caller and may differ from one call to the next.
        out_ = &out;
        json j = json::parse(e.data, nullptr, false);
        if (j.is_discarded()) {
            b_.error("上游流数据不是有效 JSON: " + e.data.substr(0, 200));
            return;
        }
        if (j.contains("error")) {
            b_.error(errorMessage(j));
            return;
        }
        state_.apply(j, b_);
    }
    void onEnd(std::vector<StreamChunk>& out) override {
        out_ = &out;
        // Usage rides on the last pieces, so the finish waits for the end.
        if (!state_.sawFinish) return;
        // Mapped only now, when the calls of all pieces are known. For a blocked prompt this is
        // skipped and the builder keeps "content-filter".
        if (!state_.finish.empty()) b_.finishReason = mapFinish(state_.finish, b_.sawToolCalls());
        b_.finish();
    }

private:
    // b_ holds a reference to this pointer, not a copy of it, so setting it redirects the
    // builder's output.
    std::vector<StreamChunk>* out_ = nullptr;
    ChunkBuilder b_{out_};
    GeminiState state_;
};

// Leaves decodeText at its default, which returns false, so whole answers are read by decode from
// the JSON tree.
class GeminiCodec : public Codec {
public:
    HttpRequest encode(const ModelConfig& config, const GenerateParams& p, bool stream) const override {
        json body = {{"contents", encodeContents(p)}};
        if (!p.system.empty()) body["systemInstruction"] = {{"parts", json::array({{{"text", p.system}}})}};
        json gen = json::object();
        // Each setting is tested for being set, not for its value, so a temperature of 0 is still
        // sent; unset ones are left to the upstream's defaults.
        if (p.maxTokens) gen["maxOutputTokens"] = *p.maxTokens;
        if (p.temperature) gen["temperature"] = *p.temperature;
        if (p.topP) gen["topP"] = *p.topP;
        if (p.topK) gen["topK"] = *p.topK;
        if (p.frequencyPenalty) gen["frequencyPenalty"] = *p.frequencyPenalty;
        if (p.presencePenalty) gen["presencePenalty"] = *p.presencePenalty;
        if (p.seed) gen["seed"] = *p.seed;
        if (!p.stopSequences.empty()) gen["stopSequences"] = p.stopSequences;
        if (!gen.empty()) body["generationConfig"] = gen;
        if (!p.tools.empty()) {
            json decls = json::array();
            for (const auto& t : p.tools) {
                json d = {{"name", t.name}};
                if (!t.description.empty()) d["description"] = t.description;
                // Empty or invalid schema text gives null, and the function is then declared
                // without parameters.
                json schema = parseObjectOr(t.inputSchema, nullptr);
                cleanSchema(schema);
                // An object schema without properties is refused; leave it out.
                bool empty = schema.is_object() && (!schema.contains("properties") || schema["properties"].empty()) &&
                             schema.value("type", "object") == "object";
                if (schema.is_object() && !empty) d["parameters"] = schema;
                decls.push_back(d);
            }
            body["tools"] = json::array({{{"functionDeclarations", decls}}});
            if (p.toolChoice && !p.toolChoice->empty()) {
                const std::string& c = *p.toolChoice;
                // A choice other than the three keywords is taken as a function name: "search"
                // gives mode ANY with only "search" allowed.
                json cfg;
                if (c == "auto") cfg = {{"mode", "AUTO"}};
                else if (c == "none") cfg = {{"mode", "NONE"}};
                else if (c == "required") cfg = {{"mode", "ANY"}};
                else cfg = {{"mode", "ANY"}, {"allowedFunctionNames", json::array({c})}};
                body["toolConfig"] = {{"functionCallingConfig", cfg}};
            }
        }
        HttpRequest r;
        r.method = "POST";
        // alt=sse asks for the stream as server-sent events, the form GeminiDecoder reads.
        r.url = trimSlashes(config.baseURL) + "/v1beta/models/" + config.model +
                (stream ? ":streamGenerateContent?alt=sse" : ":generateContent");
        r.headers.push_back({"Content-Type", "application/json"});
        if (stream) r.headers.push_back({"Accept", "text/event-stream"});
        if (!config.apiKey.empty()) r.headers.push_back({"x-goog-api-key", config.apiKey});
        r.body = body.dump();
        return r;
    }

    GenerateResult decode(const json& j) const override {
        if (j.contains("error")) throw dv::Error("上游返回错误: " + errorMessage(j));
        std::vector<StreamChunk> chunks;
        // A named pointer is needed because ChunkBuilder keeps a reference to it; it has to live
        // as long as the builder.
        std::vector<StreamChunk>* out = &chunks;
        ChunkBuilder b(out);
        GeminiState state;
        state.apply(j, b);
        GenerateResult r;
        // Folds the chunks back into one result. finish is not called on the builder, so the total
        // and the finish reason are worked out below.
        for (auto& c : chunks) {
            if (c.type == ChunkType::Text) r.text += c.text;
            else if (c.type == ChunkType::Reasoning) r.reasoning += c.text;
            else if (c.type == ChunkType::ToolCall) r.toolCalls.push_back({c.toolCallId, c.toolName, c.toolInput});
        }
        r.usage = b.usage;
        // Reasoning tokens are left out of the sum because outputTokens already includes them.
        if (r.usage.totalTokens == 0)
            r.usage.totalTokens = r.usage.inputTokens + r.usage.cacheReadTokens + r.usage.outputTokens;
        r.response = b.meta;
        // Gemini's reason comes first, then the one set for a blocked prompt, and "other" when the
        // answer gave neither.
        r.finishReason = !state.finish.empty() ? mapFinish(state.finish, !r.toolCalls.empty())
                                               : (b.finishReason.empty() ? "other" : b.finishReason);
        return r;
    }

    // A new decoder for each stream, since its builder and state belong to one answer.
    std::unique_ptr<StreamDecoder> decoder() const override { return std::make_unique<GeminiDecoder>(); }
};

}  // namespace

std::unique_ptr<Codec> makeGeminiCodec() { return std::make_unique<GeminiCodec>(); }

}  // namespace dv::llm::detail
