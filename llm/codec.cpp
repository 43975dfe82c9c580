/*
 * Holds what the provider codecs share: JSON readers that fall back to a default for a missing or
 * mistyped member, small text helpers, and the builder that turns decoded pieces into
 * StreamChunks. A decoder feeds ChunkBuilder text, reasoning and tool calls, and each chunk goes
 * to the vector that out_ points to at that moment. Calls sit in calls_ in order of arrival, found
 * through byKey_, and stay open until completed. finish has to come last, since it closes the open
 * calls before it adds the Finish chunk. makeCodec picks the codec for a provider kind.
 */
#include "llm/codec.h"

#include <algorithm>
#include <cstdint>
#include <random>

namespace dv::llm {

namespace detail {

std::string trimSlashes(std::string base) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// Despite the name, valid JSON of another type comes back as it is ("[1]" gives an array), so a
// caller that needs an object has to test for one.
json parseObjectOr(const std::string& text, json fallback) {
    if (text.empty()) return fallback;
    json j = json::parse(text, nullptr, false);
    return j.is_discarded() ? fallback : j;
}

int64_t intOf(const json& v) {
    if (v.is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(v.get<uint64_t>(), INT64_MAX));
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        // The bounds lie just inside the int64_t range (about 9.22e18), because casting a double
        // outside it is undefined. NaN fails both comparisons and gives 0; 3.9 gives 3.
        return d >= -9.2e18 && d <= 9.2e18 ? static_cast<int64_t>(d) : 0;
    }
    return 0;
}

int64_t intAt(const json& j, const char* key) {
    if (!j.is_object()) return 0;
    auto it = j.find(key);
    return it == j.end() ? 0 : intOf(*it);
}

std::string strAt(const json& j, const char* key) {
    if (!j.is_object()) return {};
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Splits at the first comma: "data:image/png;base64,QUJD" gives the type "image/png" and the data
// "QUJD". The outputs are written only on success, and either may be null.
bool isDataURL(const std::string& url, std::string* mediaType, std::string* data) {
    if (url.rfind("data:", 0) != 0) return false;
    auto comma = url.find(',');
    if (comma == std::string::npos) return false;
    std::string meta = url.substr(5, comma - 5);
    auto semi = meta.find(';');
    if (mediaType) *mediaType = meta.substr(0, semi);
    if (data) *data = url.substr(comma + 1);
    return true;
}

std::string newCallId() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char* hex = "0123456789abcdef";
    std::string id = "call_";
    uint64_t a = rng(), b = rng();
    for (int i = 0; i < 16; ++i) id += hex[(a >> (i * 4)) & 15];
    for (int i = 0; i < 8; ++i) id += hex[(b >> (i * 4)) & 15];
    return id;
}

std::string joinText(const std::vector<ContentPart>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (p.type != ContentPart::Type::Text || p.text.empty()) continue;
        if (!out.empty()) out += '\n';
        out += p.text;
    }
    return out;
}

// Tries "error" as a string, then error.message, then a top-level message, and last the whole body
// as JSON text, so {"error":{"code":5}} is shown in full.
std::string errorMessage(const json& body) {
    if (body.is_object()) {
        auto it = body.find("error");
        if (it != body.end()) {
            if (it->is_string()) return it->get<std::string>();
            std::string m = strAt(*it, "message");
            if (!m.empty()) return m;
        }
        std::string m = strAt(body, "message");
        if (!m.empty()) return m;
    }
    return body.dump();
}

void ChunkBuilder::text(const std::string& t) {
    if (t.empty()) return;
    StreamChunk c;
    c.type = ChunkType::Text;
    c.text = t;
    out_->push_back(std::move(c));
}

void ChunkBuilder::reasoning(const std::string& t) {
    if (t.empty()) return;
    StreamChunk c;
    c.type = ChunkType::Reasoning;
    c.text = t;
    out_->push_back(std::move(c));
}

void ChunkBuilder::error(const std::string& message) {
    StreamChunk c;
    c.type = ChunkType::Error;
    c.error = dv::Error(message);
    out_->push_back(std::move(c));
}

void ChunkBuilder::startCall(const std::string& key, std::string id, const std::string& name,
                             const std::string& input) {
    if (byKey_.count(key)) return;
    if (id.empty()) id = newCallId();
    // Stores a position, not a pointer, because calls_ may move its elements as it grows; entries
    // are never removed, so the position stays valid.
    byKey_[key] = calls_.size();
    calls_.push_back({id, name, input});
    StreamChunk c;
    c.type = ChunkType::ToolCallStreamingStart;
    c.toolCallId = id;
    c.toolName = name;
    c.toolInput = input;
    out_->push_back(std::move(c));
}

void ChunkBuilder::callDelta(const std::string& key, const std::string& piece) {
    auto it = byKey_.find(key);
    if (it == byKey_.end()) {
        // A piece for an unknown key opens the call with a made-up ID and an empty name; the piece
        // travels in the start chunk, so no delta follows for it.
        startCall(key, {}, {}, piece);
        return;
    }
    Call& call = calls_[it->second];
    if (call.done || piece.empty()) return;
    call.input += piece;
    StreamChunk c;
    c.type = ChunkType::ToolCallDelta;
    c.toolCallId = call.id;
    c.toolInput = piece;
    out_->push_back(std::move(c));
}

void ChunkBuilder::completeCall(const std::string& key, const std::string* input) {
    auto it = byKey_.find(key);
    if (it == byKey_.end()) return;
    if (input && !calls_[it->second].done) calls_[it->second].input = *input;
    emitComplete(it->second);
}

void ChunkBuilder::emitComplete(size_t index) {
    Call& call = calls_[index];
    // Makes completion happen once per call: completeCall may already have sent this one when
    // finish goes through them all.
    if (call.done) return;
    call.done = true;
    StreamChunk c;
    c.type = ChunkType::ToolCall;
    c.toolCallId = call.id;
    c.toolName = call.name;
    c.toolInput = call.input.empty() ? "{}" : call.input;
    out_->push_back(std::move(c));
}

void ChunkBuilder::wholeCall(std::string id, const std::string& name, const std::string& input) {
    if (id.empty()) id = newCallId();
    std::string key = "whole:" + std::to_string(calls_.size());
    byKey_[key] = calls_.size();
    // Recorded as done, so finish does not send it again, yet still counted by sawToolCalls.
    calls_.push_back({id, name, input, true});
    StreamChunk c;
    c.type = ChunkType::ToolCall;
    c.toolCallId = id;
    c.toolName = name;
    c.toolInput = input.empty() ? "{}" : input;
    out_->push_back(std::move(c));
}

void ChunkBuilder::finish() {
    if (finished_) return;
    for (size_t i = 0; i < calls_.size(); ++i) emitComplete(i);
    finished_ = true;
    StreamChunk c;
    c.type = ChunkType::Finish;
    c.finishReason = finishReason.empty() ? "stop" : finishReason;
    // Only "stop" gives way to "tool-calls"; a reason such as "length" is kept even when calls
    // were seen.
    if (c.finishReason == "stop" && sawToolCalls()) c.finishReason = "tool-calls";
    c.usage = usage;
    if (c.usage.totalTokens == 0)
        c.usage.totalTokens = usage.inputTokens + usage.outputTokens + usage.cacheReadTokens + usage.cacheWriteTokens;
    c.response = meta;
    out_->push_back(std::move(c));
}

std::unique_ptr<Codec> makeCodec(const ModelConfig& config, const GenerateParams& params) {
    switch (config.kind) {
        case ProviderKind::OpenAI: {
            auto it = params.providerOptions.find("useResponsesAPI");
            // Only a boolean false selects the chat codec; a missing option or a value of another
            // type keeps the Responses one.
            bool responses = !(it != params.providerOptions.end() && it->second.is_boolean() && !it->second.get<bool>());
            return responses ? makeOpenAIResponsesCodec() : makeOpenAIChatCodec(true);
        }
        case ProviderKind::XAI:
        case ProviderKind::OpenAICompatible: return makeOpenAIChatCodec(false);
        case ProviderKind::Gemini: return makeGeminiCodec();
        case ProviderKind::Anthropic: return makeAnthropicCodec();
    }
    return makeOpenAIChatCodec(false);
}

}  // namespace detail

}  // namespace dv::llm
