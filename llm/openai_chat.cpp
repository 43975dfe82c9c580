// OpenAI Chat Completions: the OpenAI kind with useResponsesAPI false, xAI
// and every OpenAI-compatible provider.
#include "llm/codec.h"
#include "toolkit/json_text.h"

namespace dv::llm::detail {

namespace {

// Translates between the toolkit's generation types and the Chat Completions JSON, in both
// directions. encode writes the request body straight into a string, member by member in name
// order, with the messages array built by its own helper. Answers come back along three paths:
// decode walks a parsed tree, decodeText scans the raw text without building that tree, and the
// stream decoder feeds events into a chunk builder. The paths share the finish reason mapping, and
// decode and decodeText must agree on every answer that decodeText accepts, so a change to one
// reading belongs in the other too.
std::string mapFinish(const std::string& r) {
    if (r == "stop") return "stop";
    if (r == "length") return "length";
    if (r == "tool_calls" || r == "function_call") return "tool-calls";
    if (r == "content_filter") return "content-filter";
    // An absent reason counts as a normal stop, which decode may still turn into "tool-calls"; an
    // unknown one becomes "other" and stays so.
    return r.empty() ? "stop" : "other";
}

// Splits the prompt count into cached and uncached tokens, so that the two add up without counting
// anything twice. With prompt_tokens 100 and cached_tokens 30 the result has 70 input and 30
// cache-read tokens.
Usage chatUsage(const json& u) {
    Usage out;
    if (!u.is_object()) return out;
    int64_t prompt = intAt(u, "prompt_tokens");
    // The contains check has to come first: operator[] on a const json must not be given a missing
    // key.
    int64_t cached = u.contains("prompt_tokens_details") ? intAt(u["prompt_tokens_details"], "cached_tokens") : 0;
    // Some servers report cache hits in a top-level member instead; it is consulted when the
    // nested count is missing or zero.
    if (cached == 0) cached = intAt(u, "prompt_cache_hit_tokens");
    out.cacheReadTokens = cached;
    // A server that reports more cached than prompt tokens gives 0 here, not a negative count.
    out.inputTokens = std::max<int64_t>(0, prompt - cached);
    out.outputTokens = intAt(u, "completion_tokens");
    if (u.contains("completion_tokens_details"))
        out.reasoningTokens = intAt(u["completion_tokens_details"], "reasoning_tokens");
    out.totalTokens = intAt(u, "total_tokens");
    return out;
}

// Text of a message content that came as a string or a list of parts.
std::string contentText(const json& c) {
    if (c.is_string()) return c.get<std::string>();
    std::string out;
    // Part texts are joined with no separator. Null content, usual beside tool calls, is neither a
    // string nor an array and gives empty text.
    if (c.is_array())
        for (const auto& p : c) out += strAt(p, "text");
    return out;
}

// Servers use one of two names for the reasoning text. The second is read only when the first is
// empty, so a server that sends both does not get its reasoning doubled.
std::string reasoningOf(const json& m) {
    std::string r = strAt(m, "reasoning_content");
    return r.empty() ? strAt(m, "reasoning") : r;
}

// What value(name, json::object()) gives, without the copy: the member, or
// an empty object when there is none; a non-object throws as value() does.
const json& memberOrEmpty(const json& j, const char* name) {
    // Static because a reference to it is returned and must outlive the call. Otherwise the result
    // points into j, so callers must keep j alive while they use it.
    static const json kEmpty = json::object();
    // Called for its exception alone: value() throws a type error on anything but an object.
    if (!j.is_object()) (void)j.value(name, kEmpty);
    auto it = j.find(name);
    return it == j.end() ? kEmpty : *it;
}

// Arguments normally arrive as a string holding JSON and pass through unchanged; an object such as
// {"a":1} is dumped to that text. Missing and null both give an empty string, which decode later
// replaces with "{}".
std::string argumentsText(const json& fn) {
    if (!fn.is_object() || !fn.contains("arguments")) return {};
    const json& a = fn["arguments"];
    if (a.is_string()) return a.get<std::string>();
    if (a.is_null()) return {};
    return a.dump();
}

// The user content of `parts` (texts and images): a lone text as a string,
// else a list of parts.
void appendUserContent(std::string& out, const std::vector<const ContentPart*>& parts) {
    using toolkit::appendDumpedString;
    // Counting comes first because the shape depends on the whole list: one text and no image
    // becomes a plain string, while two texts, or a text with an image, become an array.
    size_t texts = 0, images = 0;
    for (const auto* p : parts) {
        if (p->type == ContentPart::Type::Text) ++texts;
        if (p->type == ContentPart::Type::Image) ++images;
    }
    if (images == 0 && texts == 1)
        for (const auto* p : parts)
            if (p->type == ContentPart::Type::Text) return appendDumpedString(out, p->text);
    out += '[';
    bool first = true;
    for (const auto* p : parts) {
        if (!first) out += ',';
        first = false;
        if (p->type == ContentPart::Type::Text) {
            out += "{\"text\":";
            appendDumpedString(out, p->text);
            out += ",\"type\":\"text\"}";
        } else {
            // Everything that is not text is written as an image, so the caller must pass only
            // these two types, as appendMessages does.
            out += "{\"image_url\":{";
            // The optional detail goes before url to keep the name order, hence the comma after it
            // and not before.
            if (!p->detail.empty()) {
                out += "\"detail\":";
                appendDumpedString(out, p->detail);
                out += ',';
            }
            out += "\"url\":";
            appendDumpedString(out, p->url);
            out += "},\"type\":\"image_url\"}";
        }
    }
    out += ']';
}

// The "messages" array, written as the dump of its tree would be (members
// in name order).
void appendMessages(std::string& out, const GenerateParams& params) {
    using toolkit::appendDumpedString;
    out += '[';
    bool first = true;
    // Called just before a message is written, never in advance, so a message that produces no
    // output leaves no stray comma.
    auto open = [&] {
        if (!first) out += ',';
        first = false;
    };
    if (!params.system.empty()) {
        open();
        out += "{\"content\":";
        appendDumpedString(out, params.system);
        out += ",\"role\":\"system\"}";
    }
    // Holds pointers into params.messages, valid for the whole call. It is declared outside the
    // loop so its storage is reused, and must be cleared for each message.
    std::vector<const ContentPart*> rest;
    for (const auto& m : params.messages) {
        if (m.role == Role::Assistant) {
            std::string text;
            size_t calls = 0;
            for (const auto& p : m.parts) {
                // An assistant turn becomes one message: all its texts are joined in order, and
                // the calls are counted so that the content and tool_calls members can be decided
                // before writing.
                if (p.type == ContentPart::Type::Text) text += p.text;
                else if (p.type == ContentPart::Type::ToolCall) ++calls;
            }
            open();
            out += "{\"content\":";
            // Content is null only for a turn made of calls alone; an empty turn without calls is
            // written with an empty string.
            if (text.empty() && calls > 0) out += "null";
            else appendDumpedString(out, text);
            out += ",\"role\":\"assistant\"";
            if (calls > 0) {
                out += ",\"tool_calls\":[";
                bool firstCall = true;
                for (const auto& p : m.parts) {
                    if (p.type != ContentPart::Type::ToolCall) continue;
                    if (!firstCall) out += ',';
                    firstCall = false;
                    out += "{\"function\":{\"arguments\":";
                    // The arguments travel as a string containing JSON, so the input is escaped,
                    // not embedded. An empty input becomes "{}", which still parses as an object.
                    appendDumpedString(out, p.input.empty() ? std::string_view("{}") : std::string_view(p.input));
                    out += ",\"name\":";
                    appendDumpedString(out, p.toolName);
                    out += "},\"id\":";
                    appendDumpedString(out, p.toolCallId);
                    out += ",\"type\":\"function\"}";
                }
                out += ']';
            }
            out += '}';
            continue;
        }
        // Tool results travel as tool messages; what else a message holds
        // follows as a user message.
        rest.clear();
        // Takes every role but assistant. Parts in the order result A, text "hi", result B come
        // out as tool A, tool B, then user "hi": results are written at once, the rest is held
        // back, so no user message falls between the results.
        for (const auto& p : m.parts) {
            if (p.type == ContentPart::Type::ToolResult) {
                open();
                out += "{\"content\":";
                appendDumpedString(out, p.output);
                out += ",\"role\":\"tool\",\"tool_call_id\":";
                appendDumpedString(out, p.toolCallId);
                out += '}';
            } else if (p.type == ContentPart::Type::Text || p.type == ContentPart::Type::Image) {
                rest.push_back(&p);
            }
        }
        // A user message without parts still produces an empty one, keeping the turn in place. A
        // message holding just tool results adds no user message.
        if (!rest.empty() || (m.role == Role::User && m.parts.empty())) {
            open();
            out += "{\"content\":";
            if (rest.empty()) out += "\"\"";
            else appendUserContent(out, rest);
            out += ",\"role\":\"user\"}";
        }
    }
    out += ']';
}

// Turns the events of one streamed answer into chunks. It carries state from event to event, so
// each stream needs a decoder of its own.
class ChatDecoder : public StreamDecoder {
public:
    void onEvent(const SseEvent& e, std::vector<StreamChunk>& out) override {
        // The output vector belongs to the current call, so the pointer is set again before the
        // builder is used.
        out_ = &out;
        if (b_.finished()) return;
        if (e.data == "[DONE]") {
            b_.finish();
            return;
        }
        // With exceptions turned off, bad input yields a discarded value, which becomes an error
        // chunk quoting at most 200 bytes of the data.
        json j = json::parse(e.data, nullptr, false);
        if (j.is_discarded()) {
            b_.error("上游流数据不是有效 JSON: " + e.data.substr(0, 200));
            return;
        }
        // Some servers send "error":null in ordinary chunks, so the member's presence alone does
        // not mean failure.
        if (j.contains("error") && !j["error"].is_null()) {
            b_.error(errorMessage(j));
            return;
        }
        // The first non-empty id and model are kept; later chunks do not overwrite them.
        if (b_.meta.id.empty()) b_.meta.id = strAt(j, "id");
        if (b_.meta.model.empty()) b_.meta.model = strAt(j, "model");
        // Read before the choices check, since the chunk that carries usage may have an empty
        // choices array. A later usage object replaces the earlier one and is not added to it.
        if (j.contains("usage") && j["usage"].is_object()) b_.usage = chatUsage(j["usage"]);
        if (!j.contains("choices") || !j["choices"].is_array() || j["choices"].empty()) return;
        const json& choice = j["choices"][0];
        if (choice.contains("delta") && choice["delta"].is_object()) {
            const json& d = choice["delta"];
            b_.reasoning(reasoningOf(d));
            if (d.contains("content")) b_.text(contentText(d["content"]));
            if (d.contains("tool_calls") && d["tool_calls"].is_array()) {
                size_t pos = 0;
                for (const auto& tc : d["tool_calls"]) {
                    // The fragments of one call are matched by their index. Without an integer
                    // index the position within this delta stands in, so the second entry gets key
                    // "1".
                    std::string key = std::to_string(tc.contains("index") && tc["index"].is_number_integer()
                                                         ? tc["index"].get<int64_t>()
                                                         : static_cast<int64_t>(pos));
                    ++pos;
                    const json& fn = memberOrEmpty(tc, "function");
                    std::string args = argumentsText(fn);
                    // The first fragment for a key opens the call with its id and name; later ones
                    // contribute argument text only, for example {"a" followed by :1}.
                    if (!b_.hasCall(key))
                        b_.startCall(key, strAt(tc, "id"), strAt(fn, "name"), args);
                    else
                        b_.callDelta(key, args);
                }
            }
        }
        // Chunks before the last usually carry a null reason; null and empty are both passed over
        // so that they do not mark the answer as finished.
        if (choice.contains("finish_reason") && choice["finish_reason"].is_string() &&
            !choice["finish_reason"].get<std::string>().empty()) {
            b_.finishReason = mapFinish(choice["finish_reason"].get<std::string>());
            sawFinish_ = true;
        }
    }

    // A body that ends with neither a finish reason nor [DONE] is left unfinished here.
    void onEnd(std::vector<StreamChunk>& out) override {
        out_ = &out;
        // Usage follows the finish reason in a chunk of its own, so the
        // finish waits for [DONE] or the end of the body.
        if (sawFinish_) b_.finish();
    }

private:
    // Must stay declared before b_, which is initialised from it; members are initialised in
    // declaration order.
    std::vector<StreamChunk>* out_ = nullptr;
    ChunkBuilder b_{out_};
    bool sawFinish_ = false;
};

// decode's reading of an answer, from its text.
class ChatAnswerScan final : public AnswerScan {
public:
    // These enums are unscoped and share the class scope, hence the M suffix where a member's name
    // would clash with a kind. Each member enum must match the order of its name list in member().
    enum Kind { Top, Usage_, PromptDetails, CompletionDetails, Choices, Choice, Message, Parts, Part, Calls, Call, Function };
    enum TopMember { Id, Model, UsageM, ChoicesM };
    enum UsageMember { PromptTokens, PromptDetailsM, CacheHit, CompletionTokens, CompletionDetailsM, TotalTokens };
    enum ChoiceMember { MessageM, FinishReason };
    enum MessageMember { Content, ReasoningContent, Reasoning, ToolCalls };
    enum CallMember { CallId, FunctionM };
    enum FunctionMember { Name, Arguments };

    GenerateResult r;
    bool choices = false;  // a non-empty array
    // Kept apart until the scan is over, because the members may come in any order and the input
    // count needs both the prompt and the final cached figure.
    int64_t prompt = 0, cached = 0, cacheHit = 0;
    // Both reasoning texts are held for the same reason: which one wins is known only once the
    // whole message has been read.
    std::string reasoningContent, reasoning, finish;

private:
    // Collects the call being read; close() moves it into the result and empties these for the
    // next one.
    std::string callId_, callName_, callArgs_;

    // Decides what to do with each object or array as it opens: go into it as the returned kind,
    // skip it, take it as a tree, or stop the scan. Shapes that decode ignores are skipped, those
    // it fails on stop.
    int open(const Frame& at, bool object) override {
        if (at.kind == kRoot) return object ? Top : kStop;
        switch (at.kind) {
            case Top:
                if (at.member == UsageM) return object ? Usage_ : kSkip;
                if (at.member != ChoicesM || object) return kSkip;
                choices = true;  // until it closes empty
                return Choices;
            case Usage_:
                if (!object) return kSkip;
                if (at.member == PromptDetailsM) return PromptDetails;
                if (at.member == CompletionDetailsM) return CompletionDetails;
                return kSkip;
            case Choices:
                // The first choice is read; one that is not an object fails decode.
                if (at.index > 0) return kSkip;
                return object ? Choice : kStop;
            case Choice: return at.member == MessageM && object ? Message : kSkip;
            case Message:
                // Content given as an array is read part by part; an object yields no text, as in
                // contentText.
                if (at.member == Content) return object ? kSkip : Parts;
                if (at.member == ToolCalls) return object ? kSkip : Calls;
                return kSkip;
            case Parts: return object ? Part : kSkip;
            case Calls: return object ? Call : kStop;
            case Call: return at.member == FunctionM && object ? Function : kSkip;
            // Arguments given as an object or array are taken whole, since their dump is needed;
            // this is the only place that asks for a tree.
            case Function: return at.member == Arguments ? kTree : kSkip;
        }
        return kSkip;
    }

    // The names in the order of each kind's member enum.
    int member(int kind, std::string_view n) override {
        switch (kind) {
            case Top: return memberIndex(n, {"id", "model", "usage", "choices"});
            case Usage_:
                return memberIndex(n, {"prompt_tokens", "prompt_tokens_details", "prompt_cache_hit_tokens",
                                       "completion_tokens", "completion_tokens_details", "total_tokens"});
            case PromptDetails: return memberIndex(n, {"cached_tokens"});
            case CompletionDetails: return memberIndex(n, {"reasoning_tokens"});
            case Choice: return memberIndex(n, {"message", "finish_reason"});
            case Message: return memberIndex(n, {"content", "reasoning_content", "reasoning", "tool_calls"});
            case Part: return memberIndex(n, {"text"});
            case Call: return memberIndex(n, {"id", "function"});
            case Function: return memberIndex(n, {"name", "arguments"});
        }
        return -1;
    }

    bool text(const Frame& at, std::string& v) override {
        switch (at.kind) {
            case Top:
                if (at.member == Id) r.response.id = std::move(v);
                else if (at.member == Model) r.response.model = std::move(v);
                return true;
            case Choice:
                if (at.member == FinishReason) finish = std::move(v);
                return true;
            case Message:
                if (at.member == Content) r.text = std::move(v);
                else if (at.member == ReasoningContent) reasoningContent = std::move(v);
                else if (at.member == Reasoning) reasoning = std::move(v);
                return true;
            case Choices: return at.index > 0;  // as a first choice that is not an object
            // Appends, where string content above is assigned, because an answer may have several
            // text parts.
            case Part: r.text += v; return true;
            case Calls: return false;  // a call that is not an object fails decode
            case Call:
                if (at.member == CallId) callId_ = std::move(v);
                return true;
            case Function:
                // This kind knows two members, so whatever is not the name is the arguments.
                if (at.member == Name) callName_ = std::move(v);
                else callArgs_ = std::move(v);
                return true;
        }
        return true;
    }

    bool scalar(const Frame& at, const json& v) override {
        switch (at.kind) {
            case Usage_:
                if (at.member == PromptTokens) prompt = intOf(v);
                else if (at.member == CacheHit) cacheHit = intOf(v);
                else if (at.member == CompletionTokens) r.usage.outputTokens = intOf(v);
                else if (at.member == TotalTokens) r.usage.totalTokens = intOf(v);
                return true;
            case PromptDetails: cached = intOf(v); return true;
            case CompletionDetails: r.usage.reasoningTokens = intOf(v); return true;
            case Choices: return at.index > 0;  // a first choice that is not an object fails decode
            case Calls: return false;
            case Function:
                // Follows argumentsText: a number such as 5 becomes the text "5", while null
                // leaves the arguments empty and ends up as "{}".
                if (at.member == Arguments && !v.is_null()) callArgs_ = v.dump();
                return true;
        }
        return true;
    }

    bool tree(const Frame&, json& v) override {
        callArgs_ = v.dump();  // arguments given as JSON in place of its text
        return true;
    }

    bool close(const Frame& f) override {
        // An index still at 0 on closing means the array had no element, so decodeText declines
        // the answer as if choices were missing.
        if (f.kind == Choices && f.index == 0) choices = false;
        if (f.kind != Call) return true;
        // The call is stored only when its object closes, as id and function may come in either
        // order. A missing id gets a generated one, so that a tool result can refer to the call.
        r.toolCalls.push_back(
            {callId_.empty() ? newCallId() : std::move(callId_), std::move(callName_), callArgs_.empty() ? "{}" : std::move(callArgs_)});
        // A moved-from string has no specified content, and a later call lacking one of these
        // members must not inherit it from this one.
        callId_.clear();
        callName_.clear();
        callArgs_.clear();
        return true;
    }
};

class OpenAIChatCodec : public Codec {
public:
    explicit OpenAIChatCodec(bool openAI) : openAI_(openAI) {}

    HttpRequest encode(const ModelConfig& config, const GenerateParams& p, bool stream) const override {
        HttpRequest r;
        r.method = "POST";
        r.url = trimSlashes(config.baseURL) + "/chat/completions";
        r.headers.reserve(3);
        r.headers.push_back({"Content-Type", "application/json"});
        if (stream) r.headers.push_back({"Accept", "text/event-stream"});
        // No header is sent without a key, which suits servers that need none.
        if (!config.apiKey.empty()) r.headers.push_back({"Authorization", "Bearer " + config.apiKey});
        // Written as the dump of the body's tree would be: members in name
        // order, each value in its dump's bytes.
        std::string& out = r.body;
        out.reserve(256);
        out += '{';
        // A length above 1 means something already follows the opening brace, so a comma is due.
        // This lets optional members be skipped without tracking which came first.
        auto name = [&](const char* n) {
            if (out.size() > 1) out += ',';
            out += '"';
            out += n;
            out += "\":";
        };
        // Tests whether the value is set, not whether it is zero: a temperature of 0 is still
        // sent, an unset one is left out.
        auto number = [&](const char* n, const auto& v) {
            if (!v) return;
            name(n);
            out += json(*v).dump();
        };
        // The order of the statements from here on is the order of the output. A new member has to
        // go at its place by name; either spelling of the token limit sorts between
        // frequency_penalty and messages.
        number("frequency_penalty", p.frequencyPenalty);
        // OpenAI's reasoning models accept only the newer name; compatible
        // servers mostly know only the older one.
        number(openAI_ ? "max_completion_tokens" : "max_tokens", p.maxTokens);
        name("messages");
        appendMessages(out, p);
        name("model");
        toolkit::appendDumpedString(out, config.model);
        number("presence_penalty", p.presencePenalty);
        // An option of another type than string is ignored.
        if (auto it = p.providerOptions.find("reasoningEffort"); it != p.providerOptions.end() && it->second.is_string()) {
            name("reasoning_effort");
            out += it->second.dump();
        }
        number("seed", p.seed);
        if (!p.stopSequences.empty()) {
            name("stop");
            out += json(p.stopSequences).dump();
        }
        // Without include_usage the stream would bring no token counts; the extra chunk it asks
        // for is the one ChatDecoder reads usage from.
        if (stream) {
            name("stream");
            out += "true,\"stream_options\":{\"include_usage\":true}";
        }
        number("temperature", p.temperature);
        if (!p.tools.empty()) {
            // Written only inside the tools branch, so a choice without any tools is dropped.
            if (p.toolChoice && !p.toolChoice->empty()) {
                const std::string& c = *p.toolChoice;
                name("tool_choice");
                // Any value but these three is taken as the name of the tool to force. A choice of
                // "search" gives {"function":{"name":"search"},"type":"function"}.
                if (c == "auto" || c == "none" || c == "required")
                    toolkit::appendDumpedString(out, c);
                else
                    out += json{{"type", "function"}, {"function", {{"name", c}}}}.dump();
            }
            json tools = json::array();
            for (const auto& t : p.tools) {
                // The second argument is the fallback schema: an object without properties, for a
                // tool that takes no arguments.
                json fn = {{"name", t.name},
                           {"parameters", parseObjectOr(t.inputSchema, {{"type", "object"}, {"properties", json::object()}})}};
                if (!t.description.empty()) fn["description"] = t.description;
                tools.push_back({{"type", "function"}, {"function", fn}});
            }
            name("tools");
            out += tools.dump();
        }
        if (!openAI_) number("top_k", p.topK);  // OpenAI itself refuses top_k
        number("top_p", p.topP);
        out += '}';
        return r;
    }

    GenerateResult decode(const json& j) const override {
        GenerateResult r;
        r.response.id = strAt(j, "id");
        r.response.model = strAt(j, "model");
        if (j.contains("usage")) r.usage = chatUsage(j["usage"]);
        // Only the first choice is read. An error member is looked at only when there is no
        // choice, and then thrown; an answer with neither returns with empty text and no calls.
        if (j.contains("choices") && j["choices"].is_array() && !j["choices"].empty()) {
            const json& choice = j["choices"][0];
            const json& msg = memberOrEmpty(choice, "message");
            if (msg.contains("content")) r.text = contentText(msg["content"]);
            r.reasoning = reasoningOf(msg);
            if (msg.contains("tool_calls") && msg["tool_calls"].is_array()) {
                for (const auto& tc : msg["tool_calls"]) {
                    const json& fn = memberOrEmpty(tc, "function");
                    std::string id = strAt(tc, "id");
                    std::string args = argumentsText(fn);
                    r.toolCalls.push_back({id.empty() ? newCallId() : id, strAt(fn, "name"), args.empty() ? "{}" : args});
                }
            }
            r.finishReason = mapFinish(strAt(choice, "finish_reason"));
        } else if (j.contains("error")) {
            throw dv::Error("上游返回错误: " + errorMessage(j));
        }
        // Some servers report a plain stop although the answer holds calls. Only "stop" is
        // changed: a reason such as "length" is kept, as the calls may be cut short.
        if (r.finishReason == "stop" && !r.toolCalls.empty()) r.finishReason = "tool-calls";
        // Fills in a total the server left out. Prompt 100 with 30 cached and 20 completion tokens
        // gives 70 + 30 + 20 = 120.
        if (r.usage.totalTokens == 0)
            r.usage.totalTokens = r.usage.inputTokens + r.usage.cacheReadTokens + r.usage.outputTokens;
        return r;
    }

    // Returns false when the scan stopped or found no choice; out is then untouched and the answer
    // has to go through decode.
    bool decodeText(std::string_view answer, GenerateResult& out) const override {
        ChatAnswerScan s;
        // Without a first choice decode reads the error member: left to it.
        if (!s.scan(answer) || !s.choices) return false;
        GenerateResult& r = s.r;
        // From here the values held back by the scan are combined by the rules of chatUsage,
        // reasoningOf and decode.
        if (s.cached == 0) s.cached = s.cacheHit;
        r.usage.cacheReadTokens = s.cached;
        r.usage.inputTokens = std::max<int64_t>(0, s.prompt - s.cached);
        r.reasoning = s.reasoningContent.empty() ? std::move(s.reasoning) : std::move(s.reasoningContent);
        r.finishReason = mapFinish(s.finish);
        if (r.finishReason == "stop" && !r.toolCalls.empty()) r.finishReason = "tool-calls";
        if (r.usage.totalTokens == 0)
            r.usage.totalTokens = r.usage.inputTokens + r.usage.cacheReadTokens + r.usage.outputTokens;
        out = std::move(r);
        return true;
    }

    std::unique_ptr<StreamDecoder> decoder() const override { return std::make_unique<ChatDecoder>(); }

private:
    // Selects the name of the token limit and whether top_k is sent; reading answers does not
    // depend on it.
    bool openAI_;
};

}  // namespace

std::unique_ptr<Codec> makeOpenAIChatCodec(bool openAI) { return std::make_unique<OpenAIChatCodec>(openAI); }

}  // namespace dv::llm::detail
