// Anthropic Messages API.
#include "llm/codec.h"

namespace dv::llm::detail {

namespace {

// Sent when the caller sets no limit, or one of zero or less, because the Messages API requires
// max_tokens in a request.
constexpr int64_t kDefaultMaxTokens = 4096;
constexpr const char* kVersion = "2023-06-01";

// A missing stop reason reaches this as an empty string and counts as a normal "stop"; a reason
// not listed here, say "pause_turn", becomes "other".
std::string mapStop(const std::string& r) {
    if (r == "end_turn" || r == "stop_sequence") return "stop";
    if (r == "max_tokens") return "length";
    if (r == "tool_use") return "tool-calls";
    if (r == "refusal") return "content-filter";
    return r.empty() ? "stop" : "other";
}

// Counts present in `u` replace those in `out`: message_delta repeats only
// some of what message_start told.
void mergeUsage(const json& u, Usage& out) {
    if (!u.is_object()) return;
    auto take = [&](const char* key, int64_t& field) {
        // A count that is null or not a number leaves the earlier value standing.
        if (u.contains(key) && u[key].is_number()) field = intAt(u, key);
    };
    take("input_tokens", out.inputTokens);
    take("output_tokens", out.outputTokens);
    take("cache_read_input_tokens", out.cacheReadTokens);
    take("cache_creation_input_tokens", out.cacheWriteTokens);
    // Summed from the merged fields, not from `u` alone: 10 input and 1 output tokens give 11, and
    // a later update with only 25 output tokens gives 35. Cached tokens are added because the API
    // reports them apart from input_tokens.
    out.totalTokens = out.inputTokens + out.outputTokens + out.cacheReadTokens + out.cacheWriteTokens;
}

json imageBlock(const ContentPart& p) {
    std::string media, data;
    // `media` and `data` are read only when the URL is a data URL; any other address is passed on
    // for the API to fetch.
    if (isDataURL(p.url, &media, &data))
        return {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", media}, {"data", data}}}};
    return {{"type", "image"}, {"source", {{"type", "url"}, {"url", p.url}}}};
}

json encodeMessages(const GenerateParams& params) {
    json msgs = json::array();
    for (const auto& m : params.messages) {
        // Roles other than Assistant go out as "user", tool results among them, since the API
        // expects tool_result blocks inside a user turn.
        std::string role = m.role == Role::Assistant ? "assistant" : "user";
        json blocks = json::array();
        for (const auto& p : m.parts) {
            switch (p.type) {
                case ContentPart::Type::Text:
                    // The API refuses empty text blocks, so they are left out here.
                    if (!p.text.empty()) blocks.push_back({{"type", "text"}, {"text", p.text}});
                    break;
                case ContentPart::Type::Image: blocks.push_back(imageBlock(p)); break;
                case ContentPart::Type::ToolCall:
                    // Our side keeps the arguments as text while the API wants a JSON object; an
                    // empty object is the fallback.
                    blocks.push_back({{"type", "tool_use"},
                                      {"id", p.toolCallId},
                                      {"name", p.toolName},
                                      {"input", parseObjectOr(p.input, json::object())}});
                    break;
                case ContentPart::Type::ToolResult:
                    blocks.push_back({{"type", "tool_result"}, {"tool_use_id", p.toolCallId}, {"content", p.output}});
                    break;
            }
        }
        // Skipping comes before the join below, so a message without blocks does not separate its
        // neighbours: user, empty assistant, user becomes a single user turn.
        if (blocks.empty()) continue;
        // Results of several tool messages in a row must reach the model in
        // one user turn, so turns of the same role are joined.
        if (!msgs.empty() && msgs.back()["role"] == role) {
            // An assistant turn with two calls, followed by two tool messages, thus ends as one
            // user turn holding two tool_result blocks.
            for (auto& b : blocks) msgs.back()["content"].push_back(std::move(b));
        } else {
            msgs.push_back({{"role", role}, {"content", blocks}});
        }
    }
    return msgs;
}

// Reads one stream, event by event. `b_` carries the id, model, usage, finish reason and tool
// calls from one event to the next, so an instance can't be shared between streams.
class AnthropicDecoder : public StreamDecoder {
public:
    void onEvent(const SseEvent& e, std::vector<StreamChunk>& out) override {
        out_ = &out;
        if (b_.finished()) return;
        // With exceptions turned off, bad JSON comes back as a discarded value and is reported
        // inside the stream instead of being thrown.
        json j = json::parse(e.data, nullptr, false);
        if (j.is_discarded()) {
            b_.error("上游流数据不是有效 JSON: " + e.data.substr(0, 200));
            return;
        }
        std::string type = strAt(j, "type");
        // The SSE event name stands in when the payload has no type of its own.
        if (type.empty()) type = e.event;
        // The input counts arrive here, at the start; message_delta later brings the final output
        // count, and mergeUsage keeps whatever that event leaves out.
        if (type == "message_start") {
            const json msg = j.value("message", json::object());
            b_.meta.id = strAt(msg, "id");
            b_.meta.model = strAt(msg, "model");
            mergeUsage(msg.value("usage", json::object()), b_.usage);
        } else if (type == "content_block_start") {
            const json block = j.value("content_block", json::object());
            std::string bt = strAt(block, "type");
            if (bt == "tool_use") {
                // The arguments are not taken from this event: they follow as input_json_delta
                // pieces, matched to the call by the block index.
                b_.startCall(key(j), strAt(block, "id"), strAt(block, "name"));
            } else if (bt == "text") {
                // A block may open with text already in it, so this goes the same way as a delta.
                b_.text(strAt(block, "text"));
            } else if (bt == "thinking") {
                b_.reasoning(strAt(block, "thinking"));
            }
        } else if (type == "content_block_delta") {
            const json d = j.value("delta", json::object());
            std::string dt = strAt(d, "type");
            if (dt == "text_delta") b_.text(strAt(d, "text"));
            else if (dt == "thinking_delta") b_.reasoning(strAt(d, "thinking"));
            else if (dt == "input_json_delta") b_.callDelta(key(j), strAt(d, "partial_json"));
        } else if (type == "content_block_stop") {
            // This event ends text and thinking blocks too, so the key may be one that startCall
            // was never given.
            b_.completeCall(key(j));
        } else if (type == "message_delta") {
            const json d = j.value("delta", json::object());
            // A null stop_reason must not overwrite a finish reason that is already set.
            if (d.contains("stop_reason") && d["stop_reason"].is_string())
                b_.finishReason = mapStop(d["stop_reason"].get<std::string>());
            mergeUsage(j.value("usage", json::object()), b_.usage);
        } else if (type == "message_stop") {
            b_.finish();
        } else if (type == "error") {
            b_.error(errorMessage(j));
        }
    }

    void onEnd(std::vector<StreamChunk>&) override {}

private:
    static std::string key(const json& j) { return std::to_string(intAt(j, "index")); }

    // Must stay declared before `b_`, which is initialized from it; members are built in order of
    // declaration.
    std::vector<StreamChunk>* out_ = nullptr;
    ChunkBuilder b_{out_};
};

// decode's reading of an answer, from its text.
class MessageAnswerScan final : public AnswerScan {
public:
    enum Kind { Top, Usage_, Blocks, Block };
    // The enumerators of the three member enums are positions in the name lists of member():
    // "model" is third there, so Model is 2. Reordering one side alone files values under the
    // wrong field.
    enum TopMember { Type, Id, Model, UsageM, Content, StopReason };
    // Also the index into the `counts` array in scalar(), which has to keep this order as well.
    enum UsageMember { InputTokens, OutputTokens, CacheRead, CacheCreation };
    enum BlockMember { BlockType, Text, Thinking, BlockId, Name, Input };

    GenerateResult r;
    std::string type, stop;

private:
    // The fields of the block being read. They wait for close() because JSON members come in no
    // fixed order, and "type" may follow the text it describes.
    std::string blockType_, blockText_, blockThinking_, blockId_, blockName_, blockInput_;
    bool hasInput_ = false;

    // Chooses what to do with a nested value from where it stands and whether it is an object or
    // an array. "usage" must be an object and "content" an array of objects; other shapes are
    // skipped, just as decode ignores them.
    int open(const Frame& at, bool object) override {
        switch (at.kind) {
            case kRoot: return object ? Top : kStop;
            case Top:
                if (at.member == UsageM) return object ? Usage_ : kSkip;
                return at.member == Content && !object ? Blocks : kSkip;
            case Blocks: return object ? Block : kSkip;
            case Block: return at.member == Input ? kTree : kSkip;
        }
        return kSkip;
    }

    // The names in the order of each kind's member enum.
    int member(int kind, std::string_view n) override {
        switch (kind) {
            case Top: return memberIndex(n, {"type", "id", "model", "usage", "content", "stop_reason"});
            case Usage_:
                return memberIndex(n, {"input_tokens", "output_tokens", "cache_read_input_tokens", "cache_creation_input_tokens"});
            case Block: return memberIndex(n, {"type", "text", "thinking", "id", "name", "input"});
        }
        return -1;
    }

    bool text(const Frame& at, std::string& v) override {
        if (at.kind == Top) {
            if (at.member == Type) type = std::move(v);
            else if (at.member == Id) r.response.id = std::move(v);
            else if (at.member == Model) r.response.model = std::move(v);
            else if (at.member == StopReason) stop = std::move(v);
        } else if (at.kind == Block) {
            switch (at.member) {
                case BlockType: blockType_ = std::move(v); break;
                case Text: blockText_ = std::move(v); break;
                case Thinking: blockThinking_ = std::move(v); break;
                case BlockId: blockId_ = std::move(v); break;
                case Name: blockName_ = std::move(v); break;
                // A string given as input is wrapped as JSON so that its quotes survive: the text
                // Paris is stored as "Paris" with the quotes, matching what decode's dump() gives.
                case Input: return scalar(at, json(std::move(v)));
            }
        }
        return true;
    }

    bool scalar(const Frame& at, const json& v) override {
        // Only numbers are taken, so a null count stays at its initial value.
        if (at.kind == Usage_ && v.is_number()) {
            int64_t* counts[] = {&r.usage.inputTokens, &r.usage.outputTokens, &r.usage.cacheReadTokens,
                                 &r.usage.cacheWriteTokens};
            *counts[at.member] = intOf(v);
        } else if (at.kind == Block && at.member == Input) {
            blockInput_ = v.dump();
            hasInput_ = true;
        }
        return true;
    }

    bool tree(const Frame& at, json& v) override { return scalar(at, v); }

    // When a block ends its type is known, and its fields go to the result in order: text blocks
    // "Hel" and "lo" make "Hello". Blocks of other types are dropped. A tool call without input
    // gets "{}", the same default decode uses.
    bool close(const Frame& f) override {
        if (f.kind != Block) return true;
        if (blockType_ == "text") r.text += blockText_;
        else if (blockType_ == "thinking") r.reasoning += blockThinking_;
        else if (blockType_ == "tool_use")
            r.toolCalls.push_back({std::move(blockId_), std::move(blockName_), hasInput_ ? std::move(blockInput_) : "{}"});
        // Without this reset a block that lacks a member would inherit the previous block's value,
        // and the moved-from strings would hold unspecified content.
        blockType_.clear();
        blockText_.clear();
        blockThinking_.clear();
        blockId_.clear();
        blockName_.clear();
        blockInput_.clear();
        hasInput_ = false;
        return true;
    }
};

class AnthropicCodec : public Codec {
public:
    HttpRequest encode(const ModelConfig& config, const GenerateParams& p, bool stream) const override {
        json body = {{"model", config.model},
                     {"messages", encodeMessages(p)},
                     {"max_tokens", p.maxTokens && *p.maxTokens > 0 ? *p.maxTokens : kDefaultMaxTokens}};
        // The system prompt is a top-level field in this API, not a message with its own role.
        if (!p.system.empty()) body["system"] = p.system;
        if (p.temperature) body["temperature"] = *p.temperature;
        if (p.topP) body["top_p"] = *p.topP;
        if (p.topK) body["top_k"] = *p.topK;
        if (!p.stopSequences.empty()) body["stop_sequences"] = p.stopSequences;
        if (!p.tools.empty()) {
            json tools = json::array();
            for (const auto& t : p.tools) {
                // A tool must have an input_schema, so the fallback is an object schema with no
                // properties.
                json tool = {{"name", t.name},
                             {"input_schema", parseObjectOr(t.inputSchema, {{"type", "object"}, {"properties", json::object()}})}};
                if (!t.description.empty()) tool["description"] = t.description;
                tools.push_back(tool);
            }
            body["tools"] = tools;
            // The choice is looked at only when there are tools, since it has no meaning without
            // them.
            if (p.toolChoice && !p.toolChoice->empty()) {
                const std::string& c = *p.toolChoice;
                // "required" is called "any" in this API. Any other word is taken as a tool name:
                // "get_weather" forces that tool. A tool that is itself named "auto" therefore
                // can't be forced.
                if (c == "auto" || c == "none") body["tool_choice"] = {{"type", c}};
                else if (c == "required") body["tool_choice"] = {{"type", "any"}};
                else body["tool_choice"] = {{"type", "tool"}, {"name", c}};
            }
        }
        if (stream) body["stream"] = true;
        HttpRequest r;
        r.method = "POST";
        // The base URL must not contain the /v1 part, which is added here.
        r.url = trimSlashes(config.baseURL) + "/v1/messages";
        r.headers.push_back({"Content-Type", "application/json"});
        if (stream) r.headers.push_back({"Accept", "text/event-stream"});
        if (!config.apiKey.empty()) r.headers.push_back({"x-api-key", config.apiKey});
        r.headers.push_back({"anthropic-version", kVersion});
        // dump() throws on strings that are not valid UTF-8, so encode can fail before a request
        // is sent.
        r.body = body.dump();
        return r;
    }

    // Works on a parsed tree and serves where decodeText gave up or a tree already exists. An
    // error object that came with a success status is turned into an exception here.
    GenerateResult decode(const json& j) const override {
        if (strAt(j, "type") == "error") throw dv::Error("上游返回错误: " + errorMessage(j));
        GenerateResult r;
        r.response.id = strAt(j, "id");
        r.response.model = strAt(j, "model");
        mergeUsage(j.value("usage", json::object()), r.usage);
        if (j.contains("content") && j["content"].is_array()) {
            for (const auto& b : j["content"]) {
                std::string t = strAt(b, "type");
                if (t == "text") r.text += strAt(b, "text");
                else if (t == "thinking") r.reasoning += strAt(b, "thinking");
                else if (t == "tool_use")
                    r.toolCalls.push_back({strAt(b, "id"), strAt(b, "name"), b.value("input", json::object()).dump()});
            }
        }
        r.finishReason = mapStop(strAt(j, "stop_reason"));
        return r;
    }

    // Reads the answer without building the whole tree. On false `out` is untouched, and the
    // caller is expected to parse the text and call decode, which also produces the message for an
    // error answer.
    bool decodeText(std::string_view answer, GenerateResult& out) const override {
        MessageAnswerScan s;
        if (!s.scan(answer) || s.type == "error") return false;
        s.r.finishReason = mapStop(s.stop);
        const Usage& u = s.r.usage;
        // The scan stores the four counts one by one and never goes through mergeUsage, so the
        // total has to be formed here.
        s.r.usage.totalTokens = u.inputTokens + u.outputTokens + u.cacheReadTokens + u.cacheWriteTokens;
        out = std::move(s.r);
        return true;
    }

    std::unique_ptr<StreamDecoder> decoder() const override { return std::make_unique<AnthropicDecoder>(); }
};

}  // namespace

std::unique_ptr<Codec> makeAnthropicCodec() { return std::make_unique<AnthropicCodec>(); }

}  // namespace dv::llm::detail
