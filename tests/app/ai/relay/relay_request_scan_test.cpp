// Chat bodies read from their text must give what the tree's reading gives
// (the request, and with it the body each upstream is sent), and every body
// the text reader cannot vouch for must be left to the tree.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ai/service/relay/gateway_convert.h"
#include "core/error.h"
#include "core/http/context.h"
#include "llm/codec.h"

using dv::ai::ChatRequest;
using nlohmann::json;

namespace {

// An absent value becomes JSON null, so a reading that leaves a member out differs from one that
// sets it to 0 or to empty text.
json optional(const auto& v) { return v ? json(*v) : json(); }

// Every member of a request, as text to compare.
std::string describe(const ChatRequest& r) {
    // A member added to the request or its parameters must be added here too, or the two readings
    // could differ in it without a test failing.
    const dv::llm::GenerateParams& p = r.params;
    json messages = json::array();
    for (const auto& m : p.messages) {
        json parts = json::array();
        // Every field of a part is listed whatever its type, so a value left in a field the type
        // does not use shows up as a difference as well. The order within the array is fixed,
        // which is enough for comparing two texts made by this same function.
        for (const auto& c : m.parts)
            parts.push_back({static_cast<int>(c.type), c.text, c.url, c.detail, c.mediaType, c.toolCallId, c.toolName,
                             c.input, c.output});
        messages.push_back({static_cast<int>(m.role), std::move(parts)});
    }
    json tools = json::array();
    for (const auto& t : p.tools) tools.push_back({t.name, t.description, t.inputSchema});
    // A JSON object keeps its keys sorted, so the text does not depend on the order in which a
    // reading came across the options.
    json options = json::object();
    for (const auto& [k, v] : p.providerOptions) options[k] = v;
    return json{{"model", r.model},
                {"stream", r.stream},
                {"inputImages", r.inputImages},
                {"messages", std::move(messages)},
                {"system", p.system},
                {"tools", std::move(tools)},
                {"maxTokens", optional(p.maxTokens)},
                {"temperature", optional(p.temperature)},
                {"topP", optional(p.topP)},
                {"topK", optional(p.topK)},
                {"frequencyPenalty", optional(p.frequencyPenalty)},
                {"presencePenalty", optional(p.presencePenalty)},
                {"seed", optional(p.seed)},
                {"stop", p.stopSequences},
                {"toolChoice", optional(p.toolChoice)},
                {"options", std::move(options)}}
        .dump();
}

// What every upstream dialect would be sent, whole and streamed.
std::vector<std::string> upstreamBodies(const ChatRequest& r) {
    // These values only have to be the same for both readings; nothing is sent. What can differ
    // between two results is therefore due to the request alone.
    dv::llm::ModelConfig config;
    config.model = "up-model";
    config.apiKey = "k";
    config.baseURL = "http://upstream/v1";
    std::vector<std::unique_ptr<dv::llm::detail::Codec>> codecs;
    // The chat codec is made with its flag both on and off, as each may write the same request
    // differently.
    codecs.push_back(dv::llm::detail::makeOpenAIChatCodec(true));
    codecs.push_back(dv::llm::detail::makeOpenAIChatCodec(false));
    codecs.push_back(dv::llm::detail::makeOpenAIResponsesCodec());
    codecs.push_back(dv::llm::detail::makeAnthropicCodec());
    codecs.push_back(dv::llm::detail::makeGeminiCodec());
    std::vector<std::string> out;
    for (const auto& codec : codecs) {
        // Five codecs, each whole and streamed, give ten entries in a fixed order, so two lists
        // can be compared entry by entry.
        for (bool stream : {false, true}) {
            try {
                out.push_back(codec->encode(config, r.params, stream).body);
            } catch (const std::exception& e) {
                // A codec may refuse a request. The refusal is kept as an entry, so both readings
                // must be refused alike and with the same words, and the remaining codecs still
                // run.
                out.push_back(std::string("threw: ") + e.what());
            }
        }
    }
    return out;
}

// The tree's reading, as the gateway runs it: "" when the body is read
// into `out`, else why not.
std::string treeRead(const std::string& body, ChatRequest& out) {
    // The order matters: the audio check needs a parsed document, and it must come before the
    // document is moved into the request parser. Audio bodies are reported as a failure here, so a
    // text reader that accepted one would be caught by `compare`.
    json doc;
    if (!dv::http::parseJson(body, doc)) return "not JSON";
    if (dv::ai::isAudioChatDocument(doc)) return "audio";
    try {
        out = dv::ai::parseOpenAIDocument(std::move(doc));
    } catch (const dv::Error& e) {
        // On this path `out` was not assigned, so a caller must look at the returned reason before
        // using it.
        return e.what();
    }
    return {};
}

// Compares both readings of `body`; true when the text reader read it.
bool compare(const std::string& body) {
    // The two readings are held to a one-sided rule. The text reader may decline any body, even
    // one the tree accepts, and then nothing is compared. Once it accepts, the tree must have
    // accepted too, and both requests and their upstream bodies must be equal. Whether a decline
    // was expected is for the caller to check.
    ChatRequest tree, text;
    const std::string failure = treeRead(body, tree);
    const bool read = dv::ai::scanOpenAIRequest(body, text);
    if (!read) return false;
    EXPECT_EQ(failure, "") << "read from the text though the tree's reading gives no request";
    // The failure is already recorded and `tree` holds no request, so comparing further would only
    // add noise.
    if (!failure.empty()) return true;
    EXPECT_EQ(describe(text), describe(tree));
    // Compared on top of the members because this is what an upstream would see; it also covers
    // anything a codec uses that `describe` does not list.
    EXPECT_EQ(upstreamBodies(text), upstreamBodies(tree));
    return true;
}

// Closed arrays, so the depth is the only thing unusual about the text: 3 gives [[[]]]. The object
// a test puts around it adds one more level.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A list of n nulls: 3 gives [null,null,null]. Nulls are the shortest parts there are and still
// count towards the limit on parts.
std::string parts(size_t n) {
    std::string out = "[";
    for (size_t i = 0; i < n; ++i) out += i ? ",null" : "null";
    return out + "]";
}

// One accepted body with as many members and shapes as possible: blanks around the model and a
// role, a role with a capital, text with escapes and raw characters, null parts and calls,
// arguments of several JSON types, even a name repeated inside arguments. The literal is raw, so
// its backslashes reach the JSON reader as they stand. It is also a seed for the mutation test and
// must stay readable from the text.
const std::string kFull = R"({
  "model": " gpt-x ", "stream": true, "user": "u1", "n": 1, "logit_bias": {"50256": -100},
  "response_format": {"type": "json_schema", "json_schema": {"schema": {"type": "object", "properties": {"a": {"type": "string"}}}}},
  "stream_options": {"include_usage": true},
  "max_tokens": 50, "max_completion_tokens": 0, "temperature": 1, "top_p": 0.95e0, "seed": -7,
  "frequency_penalty": -0.5, "presence_penalty": 18446744073709551615,
  "stop": ["END", "\u00e9", ""], "tool_choice": {"type": "function", "function": {"name": "lookup"}},
  "messages": [
    {"role": "system", "content": "be brief"},
    {"role": "Developer", "content": [{"type": "text", "text": "and kind"}, {"type": "text", "text": ""}]},
    {"role": "user", "name": "ann", "content": [
      {"type": "text", "text": "caf\u00e9 \ud83d\ude00 \"q\" \\ \/ \n 日本"},
      {"type": "input_text", "text": "second"},
      {"type": "image_url", "image_url": {"url": "https://x/a.png", "detail": "high"}},
      {"type": "image_url", "image_url": null},
      {"type": "input_image", "image_url": {"url": "dropped but counted"}},
      {"type": "file", "file": {"file_id": "f"}},
      null,
      {"text": "no type"}]},
    {"role": " assistant ", "content": null, "tool_calls": [
      {"id": "c1", "type": "function", "function": {"name": "lookup", "arguments": "{\"q\": [1, 2.50]}"}},
      {"id": "c2", "function": {"name": "raw", "arguments": "not json"}},
      {"id": "c3", "function": {"name": "obj", "arguments": {"b": 1.0, "a": [true, null], "a": 2, "type": "image"}}},
      {"id": "c4", "function": {"name": "num", "arguments": 12.5e1}},
      {"id": "c5", "function": {"name": "nul", "arguments": null}},
      {"id": "c6", "function": {"name": "none"}},
      {"id": "c7", "function": null},
      null]},
    {"role": "tool", "tool_call_id": "c1", "content": "42"},
    {"role": "tool", "tool_call_id": "unknown", "content": [{"type": "text", "text": "a"}, {"type": "text", "text": "b"}]},
    {"role": "assistant", "content": "done", "tool_calls": null, "audio": {"id": "a1"}}
  ],
  "tools": [
    {"type": "function", "function": {"name": "lookup", "description": "finds", "parameters": {"type": "object", "properties": {"q": {"type": "image"}}, "required": ["q"]}}},
    {"type": "function", "function": {"name": "strict", "parameters": "a string", "strict": true}},
    {"function": {"name": "untyped", "parameters": null}},
    {"type": "function", "function": {"name": "num", "parameters": 5}},
    {"type": "retrieval", "function": {"name": ""}},
    {"type": "image"}
  ]
})";

}  // namespace

// Each case states which reader has to take the body. Where it is true, `compare` also checks that
// both readings agree. Where it is false, only the decline is checked, which does not say that the
// body is invalid: a model given twice, for one, is left to the tree because the text reader will
// not choose between the two.
TEST(RelayRequestScan, BodiesReadAsTheTreeReadsThem) {
    struct Case {
        const char* name;
        std::string body;
        bool fromText;  // read from the text; else left to the tree
    };
    // The outer object is one level and the arrays are 511, which makes 512, the deepest the
    // parser takes. The next body has one array more and so lies just past it. The deep value sits
    // in an unknown member, so the bound must hold for skipped values as well.
    const std::string deep512 = R"({"model":"m","messages":[{"role":"user","content":"x"}],"x":)" + nested(511) + "}";
    const std::string deep513 = R"({"model":"m","messages":[{"role":"user","content":"x"}],"x":)" + nested(512) + "}";
    const std::vector<Case> cases = {
        {"the bench's body", R"({"model":"bench","messages":[{"role":"user","content":"ping"}]})", true},
        {"every member and shape", kFull, true},
        {"whitespace, nulls as absent", " \t\n{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":\"hi\",\"tool_call_id\":null}],"
                                       "\"tools\":null,\"stop\":null,\"tool_choice\":null,\"stream\":null,\"seed\":null,\"temperature\":null} \r\n", true},
        {"escaped member names", R"({"mod\u0065l":"m","messages":[{"r\u006fle":"user","content":"x"}]})", true},
        {"unknown members given twice", R"({"model":"m","user":"a","user":{"b":[1]},"messages":[{"role":"user","content":"x","name":1,"name":2}]})", true},
        {"a type under a type is not counted", R"({"model":"m","type":{"type":"image"},"messages":[{"role":"user","content":"x","type":["image"]}]})", true},
        {"image types where they are read", R"({"model":"m","type":"image","messages":[{"type":"output_image","role":"user","content":"x"}],
            "tool_choice":{"type":"image","function":{"type":"image","name":"t"}},"tools":[{"type":"function","function":{"name":"t","type":"image"}}]})", true},
        {"stop forms", R"({"model":"m","messages":[{"role":"user","content":"x"}],"stop":"END"})", true},
        {"stop: empty string", R"({"model":"m","messages":[{"role":"user","content":"x"}],"stop":""})", true},
        {"stop: a list with a number", R"({"model":"m","messages":[{"role":"user","content":"x"}],"stop":["a",1,"b"]})", true},
        {"stop: a list with a list", R"({"model":"m","messages":[{"role":"user","content":"x"}],"stop":["a",[{"k":"v"}]]})", true},
        {"stop: an object", R"({"model":"m","messages":[{"role":"user","content":"x"}],"stop":{"a":"b"}})", true},
        {"stop: a number", R"({"model":"m","messages":[{"role":"user","content":"x"}],"stop":3})", true},
        {"tool choice forms", R"({"model":"m","messages":[{"role":"user","content":"x"}],"tool_choice":"required","tools":[{"function":{"name":"t"}}]})", true},
        {"tool choice: no function", R"({"model":"m","messages":[{"role":"user","content":"x"}],"tool_choice":{"type":"function"}})", true},
        {"tool choice: function a string", R"({"model":"m","messages":[{"role":"user","content":"x"}],"tool_choice":{"function":"t"}})", true},
        {"tool choice: function a list", R"({"model":"m","messages":[{"role":"user","content":"x"}],"tool_choice":{"function":["t"]}})", true},
        {"tool choice: name a number", R"({"model":"m","messages":[{"role":"user","content":"x"}],"tool_choice":{"function":{"name":5}}})", true},
        {"tool choice: name a list", R"({"model":"m","messages":[{"role":"user","content":"x"}],"tool_choice":{"function":{"name":["t"]}}})", true},
        {"tool choice: a list", R"({"model":"m","messages":[{"role":"user","content":"x"}],"tool_choice":["auto"]})", true},
        {"tool choice: a number", R"({"model":"m","messages":[{"role":"user","content":"x"}],"tool_choice":1})", true},
        {"max tokens: the newer name when 1 or more", R"({"model":"m","messages":[{"role":"user","content":"x"}],"max_tokens":9,"max_completion_tokens":3})", true},
        {"max tokens: neither counts below 1", R"({"model":"m","messages":[{"role":"user","content":"x"}],"max_tokens":-9223372036854775808,"max_completion_tokens":0})", true},
        {"max tokens: the largest", R"({"model":"m","messages":[{"role":"user","content":"x"}],"max_tokens":9223372036854775807})", true},
        {"numbers: forms of floats", R"({"model":"m","messages":[{"role":"user","content":"x"}],"temperature":-0.0,"top_p":1E+2,"frequency_penalty":0.5e-3,"presence_penalty":-9223372036854775809})", true},
        {"a message with no content", R"({"model":"m","messages":[{"role":"user"}]})", true},
        {"256 parts, nulls too", R"({"model":"m","messages":[{"role":"user","content":)" + parts(256) + "}]}", true},
        {"an empty part list", R"({"model":"m","messages":[{"role":"user","content":[]}]})", true},
        {"a system message only of empty text", R"({"model":"m","messages":[{"role":"system","content":""},{"role":"user","content":"x"}]})", true},
        {"nesting at the parser's bound", deep512, true},

        // Left to the tree.
        {"nesting past the parser's bound", deep513, false},
        {"duplicate model", R"({"model":"a","model":"b","messages":[{"role":"user","content":"x"}]})", false},
        {"duplicate messages", R"({"model":"m","messages":[{"role":"user","content":"x"}],"messages":[{"role":"user","content":"y"}]})", false},
        {"duplicate content through an escaped name", R"({"model":"m","messages":[{"role":"user","content":"x","\u0063ontent":"y"}]})", false},
        {"duplicate part type", R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","type":"image_url","text":"x"}]}]})", false},
        {"duplicate arguments", R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"function":{"arguments":"{}","arguments":"[]"}}]}]})", false},
        {"duplicate stream", R"({"model":"m","stream":true,"stream":false,"messages":[{"role":"user","content":"x"}]})", false},
        {"audio input", R"({"model":"m","messages":[{"role":"user","content":[{"type":"input_audio","input_audio":{"data":"AAAA"}}]}]})", false},
        {"audio input, spaced and in capitals", R"({"model":"m","messages":[{"role":"user","content":[{"type":" Input_AUDIO "}]}]})", false},
        {"an image type in a member not read", R"({"model":"m","messages":[{"role":"user","content":"x"}],"metadata":{"type":"image"}})", false},
        {"an image type in a part member not read", R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"x","extra":[{"type":"image_url"}]}]}]})", false},
        {"no model", R"({"messages":[{"role":"user","content":"x"}]})", false},
        {"a blank model", R"({"model":" ","messages":[{"role":"user","content":"x"}]})", false},
        {"a model too long", R"({"model":")" + std::string(201, 'm') + R"(","messages":[{"role":"user","content":"x"}]})", false},
        {"no messages", R"({"model":"m","messages":[]})", false},
        {"257 messages", R"({"model":"m","messages":[)" + [] {
             // Builds 257 valid messages with a comma before each but the first, so their number
             // is the only reason to decline.
             std::string s;
             for (int i = 0; i < 257; ++i) s += std::string(i ? "," : "") + R"({"role":"user","content":"x"})";
             return s;
         }() + "]}", false},
        {"257 parts", R"({"model":"m","messages":[{"role":"user","content":)" + parts(257) + "}]}", false},
        {"an unknown role", R"({"model":"m","messages":[{"role":"robot","content":"x"}]})", false},
        {"a null message", R"({"model":"m","messages":[null]})", false},
        {"a function tool without a name", R"({"model":"m","messages":[{"role":"user","content":"x"}],"tools":[{"type":"function","function":{"name":" "}}]})", false},
        {"content an object", R"({"model":"m","messages":[{"role":"user","content":{"text":"x"}}]})", false},
        {"content a number", R"({"model":"m","messages":[{"role":"user","content":1}]})", false},
        {"a part a string", R"({"model":"m","messages":[{"role":"user","content":["x"]}]})", false},
        {"a part type a number", R"({"model":"m","messages":[{"role":"user","content":[{"type":1}]}]})", false},
        {"a part type an object", R"({"model":"m","messages":[{"role":"user","content":[{"type":{}}]}]})", false},
        {"image_url a string", R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":"u"}]}]})", false},
        {"a url a number", R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":1}}]}]})", false},
        {"a role a number", R"({"model":"m","messages":[{"role":1,"content":"x"}]})", false},
        {"a message a string", R"({"model":"m","messages":["x"]})", false},
        {"messages an object", R"({"model":"m","messages":{"role":"user"}})", false},
        {"tool calls an object", R"({"model":"m","messages":[{"role":"assistant","tool_calls":{}}]})", false},
        {"a tool call a string", R"({"model":"m","messages":[{"role":"assistant","tool_calls":["c"]}]})", false},
        {"a tool call type a number", R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"type":1}]}]})", false},
        {"a tool call function a list", R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"function":[]}]}]})", false},
        {"a tool type a list", R"({"model":"m","messages":[{"role":"user","content":"x"}],"tools":[{"type":["function"]}]})", false},
        {"a tool parameters under a bad name", R"({"model":"m","messages":[{"role":"user","content":"x"}],"tools":[{"function":{"name":1,"parameters":{}}}]})", false},
        {"a null tool", R"({"model":"m","messages":[{"role":"user","content":"x"}],"tools":[null]})", false},
        {"max tokens a float", R"({"model":"m","messages":[{"role":"user","content":"x"}],"max_tokens":1.0})", false},
        {"max tokens past int64", R"({"model":"m","messages":[{"role":"user","content":"x"}],"max_tokens":9223372036854775808})", false},
        {"temperature a string", R"({"model":"m","messages":[{"role":"user","content":"x"}],"temperature":"1"})", false},
        {"stream a string", R"({"model":"m","messages":[{"role":"user","content":"x"}],"stream":"yes"})", false},
        {"model a list", R"({"model":["m"],"messages":[{"role":"user","content":"x"}]})", false},
        {"model a number", R"({"model":1,"messages":[{"role":"user","content":"x"}]})", false},
        {"a list", R"([{"model":"m"}])", false},
        {"null", "null", false},
        {"empty", "", false},
        {"a byte order mark", "\xEF\xBB\xBF{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":\"x\"}]}", false},
        {"invalid UTF-8", "{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":\"a\xC3\x28\"}]}", false},
        {"invalid UTF-8 where nothing is read", "{\"model\":\"m\",\"x\":\"\xFF\",\"messages\":[{\"role\":\"user\",\"content\":\"x\"}]}", false},
        {"a lone surrogate", R"({"model":"m","messages":[{"role":"user","content":"\udc00"}]})", false},
        {"a control character", "{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":\"a\x01\"}]}", false},
        {"a number out of range", R"({"model":"m","messages":[{"role":"user","content":"x"}],"x":1e400})", false},
        {"text after the body", R"({"model":"m","messages":[{"role":"user","content":"x"}]} x)", false},
        {"a comment", R"({"model":"m","messages":[{"role":"user","content":"x"}]} /* c */)", false},
        {"cut short", R"({"model":"m","messages":[{"role":"user","content":"x)", false},
    };
    for (const Case& c : cases) {
        // Names the case in failures raised inside `compare` too, which has no name to print.
        SCOPED_TRACE(c.name);
        // Checked in both directions: accepting too much risks a wrong request, while declining
        // too much would quietly send ordinary bodies through the slower tree.
        EXPECT_EQ(compare(c.body), c.fromText);
    }
}

// The hostile-bodies generator's mutations of a few bodies, and a few more
// (members swapped, repeated, escaped): every body read from its text reads
// as the tree reads it.
TEST(RelayRequestScan, MutatedBodiesReadAsTheTreeReadsThem) {
    // A minimal body, one with images, tool calls and options, and the full one. All three are
    // valid, so a round that leaves its seed unchanged is still read from the text.
    const std::vector<std::string> seeds = {
        R"({"model":"bench","messages":[{"role":"user","content":"hello"}],"max_tokens":16})",
        R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":[{"type":"text","text":"t"},)"
        R"({"type":"image_url","image_url":{"url":"u","detail":"low"}}]},{"role":"assistant","tool_calls":[{"id":"c","type":"function",)"
        R"("function":{"name":"f","arguments":"{\"a\":1}"}}]},{"role":"tool","tool_call_id":"c","content":"r"}],)"
        R"("tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object"}}}],"tool_choice":"auto","stop":["x"],)"
        R"("temperature":0.2,"seed":3,"stream":false})",
        kFull,
    };
    // A fixed seed and a plain remainder give the same bodies on every run and with every standard
    // library, so a failure can be repeated. The standard distributions do not promise the same
    // numbers everywhere.
    std::mt19937 rng(7);
    // Gives 0 to n - 1, and n must not be 0. The bodies passed in below are never empty, because
    // each round starts from a whole seed.
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    size_t read = 0, left = 0;
    for (int round = 0; round < 3000; ++round) {
        // A fresh copy each round, so mutations do not pile up until nothing but broken text is
        // left.
        std::string b = seeds[pick(seeds.size())];
        switch (pick(8)) {
            case 0:  // flip bytes
                // Changes 1 to 20 places, possibly the same one twice, with any byte value. Many
                // results are invalid UTF-8 or hold control characters, which the text reader must
                // notice even in members it skips.
                for (size_t k = 1 + pick(20); k > 0; --k) b[pick(b.size())] = static_cast<char>(pick(256));
                break;
            case 1:  // cut short
                // The new length is always shorter than the old one, so at least the closing brace
                // is lost.
                b.resize(pick(b.size()));
                break;
            case 2: {  // a byte of the body's own alphabet in place of another
                // Brackets, quotes, digits and the letters of the literals keep many results close
                // to valid JSON, where the readers are most likely to disagree. Random bytes would
                // mostly be refused at once.
                const std::string alphabet = "{}[]\",:\\ 0-.eatnulfs";
                for (size_t k = 1 + pick(4); k > 0; --k) b[pick(b.size())] = alphabet[pick(alphabet.size())];
                break;
            }
            case 3: {  // a member given again, or a value of another type in its place
                // These repeat members the request reads, or bring image types and wrong types
                // into places where they may not belong.
                const std::vector<std::string> members = {R"("model":"x")", R"("messages":[])", R"("stream":true)",
                                                          R"("type":"image")", R"("content":null)", R"("role":"user")",
                                                          R"("x":{"type":"image_url"})", R"("max_tokens":1.5)"};
                // Searches from a random position, and with no comma after it the body stays as it
                // was. The comma found may also lie within a string or a list, which gives other
                // odd bodies.
                size_t at = b.find(',', pick(b.size()));
                // Put after the comma with one of its own behind it: {"model":"bench","messages":
                // can become {"model":"bench","stream":true,"messages":.
                if (at != std::string::npos) b.insert(at + 1, members[pick(members.size())] + ",");
                break;
            }
            case 4: {  // a span of the body repeated elsewhere
                // The length is 0 to 39, and `substr` stops at the end of the body when less is
                // left.
                size_t from = pick(b.size()), len = pick(40);
                b.insert(pick(b.size()), b.substr(from, len));
                break;
            }
            case 5: {  // a letter of a member name escaped
                size_t at = b.find("\":", pick(b.size()));
                // The test on `at` keeps the index from going below the start, and other
                // characters than small letters are left alone.
                if (at != std::string::npos && at > 0 && b[at - 1] >= 'a' && b[at - 1] <= 'z') {
                    // Room for the six characters of the escape and the closing zero.
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\u%04x", b[at - 1]);
                    b.replace(at - 1, 1, hex);
                }
                break;
            }
            case 6:  // deep nesting inside a message
                // Replaces the seed altogether. The object adds one level, so 511 lands exactly on
                // the bound of 512 and 512 goes one past it; 100 and 600 lie well to either side.
                b = R"({"model":"bench","messages":)" + nested(std::vector<size_t>{100, 511, 512, 600}[pick(4)]) + "}";
                break;
            default:  // wrong types
                b = R"({"model":["x"],"messages":{"role":1},"stream":"yes","max_tokens":-1})";
        }
        // Prints the mutated body with any failure, which is the only way to know what the round
        // had made of its seed.
        SCOPED_TRACE(b);
        (compare(b) ? read : left)++;
        // Stops at the first body that fails, so the log shows one body and not hundreds with the
        // same cause.
        if (testing::Test::HasFailure()) break;
    }
    // Both readings were exercised.
    EXPECT_GT(read, 300u);
    // Guards the test itself: if the mutations became too mild or too harsh, or the reader
    // declined nearly everything, one of the two counts would drop and the comparison would prove
    // little. Each must pass a tenth of the 3000 rounds.
    EXPECT_GT(left, 300u);
}

// The public parse reads from the text where it can and refuses as the tree
// does where it cannot.
TEST(RelayRequestScan, ParseGivesTheTreesRefusals) {
    EXPECT_EQ(dv::ai::parseOpenAIRequest(R"({"model":"m","messages":[{"role":"user","content":"hi"}]})").model, "m");
    // Content given as an object is declined by the text reader, as the table above shows, so the
    // error has to come from the tree's reading. Its message and status are what a client sees and
    // must not depend on which reader looked first.
    try {
        dv::ai::parseOpenAIRequest(R"({"model":"m","messages":[{"role":"user","content":{"text":"x"}}]})");
        // Records a failure without throwing, so a body that is wrongly accepted cannot slip past
        // the handler unnoticed.
        ADD_FAILURE() << "not refused";
    } catch (const dv::Error& e) {
        EXPECT_EQ(std::string(e.what()), "message.content 必须是字符串或内容数组");
        EXPECT_EQ(e.status(), 400);
    }
}
