// Each provider's wire format against a fake upstream that speaks it:
// requests as the fake received them, whole answers, and stream scripts
// turned into chunk sequences.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "llm/chat_model.h"
#include "support/fake_upstream.h"

using namespace dv::llm;
using dv::test::FakeUpstream;
using dv::test::RecordedRequest;
using dv::test::Reply;
using dv::test::sseData;
using dv::test::sseEvent;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The base is put straight after the fake's address. For the OpenAI kinds it decides the path:
// "/v1/" leads to /v1/chat/completions and "" to /chat/completions. Anthropic and Gemini requests
// carry their own version, so both "/" and "" lead to /v1/messages for Anthropic.
ModelConfig config(ProviderKind kind, const FakeUpstream& fake, std::string model, std::string base = "") {
    ModelConfig c;
    c.kind = kind;
    c.model = std::move(model);
    c.apiKey = "sk-test";
    c.baseURL = fake.url() + base;
    return c;
}

// Holds two members, $schema and additionalProperties, that the expected Gemini body lacks. The
// other dialects must pass the schema on whole, so this one text tests both the trimming and the
// copying.
const char* kSchema =
    R"({"$schema":"http://json-schema.org/draft-07/schema#","type":"object","properties":{"q":{"type":"string"}},"required":["q"],"additionalProperties":false})";

// The one request that EachKindEncodesTheCommonModel sends to all providers. It sets more than
// some dialects can carry, and what has no place must be dropped: topK is missing from both
// expected OpenAI bodies, seed from the Anthropic one, and the Responses body has neither seed nor
// stop sequences.
GenerateParams fixture() {
    GenerateParams p;
    p.system = "be brief";
    // The tool result has an empty tool name on purpose. Gemini names a result after its function,
    // so the encoder has to find "lookup" by way of the ID call_1 in the assistant turn. The image
    // is a data URL, which Gemini and Anthropic want split into a media type and the bare data
    // "iVBOR".
    p.messages = {
        {Role::User,
         {ContentPart::textPart("what is in this picture?"),
          ContentPart::imagePart("data:image/png;base64,iVBOR", "high", "image/png")}},
        {Role::Assistant, {ContentPart::textPart("let me check"), ContentPart::toolCallPart("call_1", "lookup", R"({"q":"cat"})")}},
        {Role::Tool, {ContentPart::toolResultPart("call_1", "", "a cat")}},
    };
    p.tools = {{"lookup", "find things", kSchema}};
    p.maxTokens = 100;
    p.temperature = 0.5;
    p.topP = 0.9;
    p.topK = 40;
    p.seed = 7;
    p.stopSequences = {"END"};
    // A name that is not one of the words auto, none and required picks that one tool. The
    // dialects spell it differently, for Gemini as mode ANY with a list of one allowed name.
    p.toolChoice = "lookup";
    return p;
}

// One line per chunk; `anonymous` names made-up call IDs #1, #2, ... in order.
std::vector<std::string> render(const std::vector<StreamChunk>& chunks, bool anonymous = false) {
    // Maps a raw ID to its label. It lives as long as one render call, so numbering starts again
    // at #1 for the next list.
    std::map<std::string, std::string> names;
    auto id = [&](const std::string& raw) {
        if (!anonymous) return raw;
        // The label is built before the insertion, so the first ID gets size 0 plus 1, "#1". For
        // an ID already known, emplace changes nothing and returns the old entry, which keeps the
        // start, delta and call lines of one tool call under one label.
        auto [it, fresh] = names.emplace(raw, "#" + std::to_string(names.size() + 1));
        (void)fresh;
        return it->second;
    };
    std::vector<std::string> out;
    for (const auto& c : chunks) {
        // There is no default branch: a chunk type without a case here would leave no line, and
        // expected lists would not show it.
        switch (c.type) {
            case ChunkType::Text: out.push_back("text:" + c.text); break;
            case ChunkType::Reasoning: out.push_back("reasoning:" + c.text); break;
            case ChunkType::ToolCallStreamingStart:
                // The last part is the input that came with the start. It is often empty, as in
                // "start:call_a:lookup:", but a first piece that already holds arguments gives
                // "start:call_b:other:{}".
                out.push_back("start:" + id(c.toolCallId) + ":" + c.toolName + ":" + c.toolInput);
                break;
            case ChunkType::ToolCallDelta: out.push_back("delta:" + id(c.toolCallId) + ":" + c.toolInput); break;
            case ChunkType::ToolCall: out.push_back("call:" + id(c.toolCallId) + ":" + c.toolName + ":" + c.toolInput); break;
            // The error may be null, and building a string from a null pointer is undefined, so an
            // empty text stands in for it.
            case ChunkType::Error: out.push_back(std::string("error:") + (c.error ? c.error->what() : "")); break;
            case ChunkType::Finish: {
                const Usage& u = c.usage;
                // All six counters are written, zeros too, so a token booked under the wrong
                // counter changes the line.
                out.push_back("finish:" + c.finishReason + " in=" + std::to_string(u.inputTokens) +
                              " out=" + std::to_string(u.outputTokens) + " total=" + std::to_string(u.totalTokens) +
                              " reasoning=" + std::to_string(u.reasoningTokens) +
                              " cacheRead=" + std::to_string(u.cacheReadTokens) +
                              " cacheWrite=" + std::to_string(u.cacheWriteTokens) + " id=" + c.response.id +
                              " model=" + c.response.model);
                break;
            }
        }
    }
    return out;
}

// Blocks until next reports that no more chunks will come, so it suits streams that end by
// themselves, by an error or by a timeout. An error chunk is collected like the others. Tests that
// need the stream while it is open call next or tryNext instead.
std::vector<StreamChunk> drain(ChunkStream& s) {
    std::vector<StreamChunk> out;
    StreamChunk c;
    while (s.next(c)) out.push_back(c);
    return out;
}

// The same script as whole events and cut into 7-byte pieces, so events and
// lines split across reads are covered.
std::vector<Reply> bothCuts(const std::vector<std::string>& events) {
    // One piece per event here, which is also how the caller tells the two replies apart.
    Reply whole = Reply::sse(events);
    std::string all;
    for (const auto& e : events) all += e;
    std::vector<std::string> pieces;
    // The cut ignores event borders. 20 bytes become pieces of 7, 7 and 6, as substr stops at the
    // end of the text. Seven is shorter than an event, so field names, JSON texts and the blank
    // line between events all get split somewhere.
    for (size_t off = 0; off < all.size(); off += 7) pieces.push_back(all.substr(off, 7));
    Reply cut = Reply::sse(pieces, 1ms);
    return {whole, cut};
}

}  // namespace

// ---------------------------------------------------------------------------
// Requests

TEST(ChatModelRequest, EachKindEncodesTheCommonModel) {
    const json schema = json::parse(kSchema);
    // One provider and the exact request expected of it. The body is compared whole, so a member
    // too many fails just as a missing one does.
    struct Case {
        const char* name;
        ProviderKind kind;
        bool responses;  // OpenAI kind: Responses API
        const char* model;
        const char* path;
        std::vector<std::pair<std::string, std::string>> headers;
        json body;
    };
    // Shared by the three chat bodies below. The call's arguments stay a string that holds JSON,
    // unlike Gemini's args and Anthropic's input, which are objects.
    const json openAIMessages = json::parse(R"([
        {"role":"system","content":"be brief"},
        {"role":"user","content":[{"type":"text","text":"what is in this picture?"},
            {"type":"image_url","image_url":{"url":"data:image/png;base64,iVBOR","detail":"high"}}]},
        {"role":"assistant","content":"let me check","tool_calls":[{"id":"call_1","type":"function",
            "function":{"name":"lookup","arguments":"{\"q\":\"cat\"}"}}]},
        {"role":"tool","tool_call_id":"call_1","content":"a cat"}])");
    // With plain braces the library has to guess between an array and an object, so json::array
    // settles that the outer level is a list.
    json chatTools = json::array({{{"type", "function"},
                                   {"function", {{"name", "lookup"}, {"description", "find things"}, {"parameters", schema}}}}});
    json chatChoice = {{"type", "function"}, {"function", {{"name", "lookup"}}}};

    // Differs from the compatible body in two points: the limit is called max_completion_tokens,
    // and top_k is left out.
    json openAIChat = {{"model", "gpt-x"},       {"messages", openAIMessages}, {"max_completion_tokens", 100},
                       {"temperature", 0.5},     {"top_p", 0.9},               {"seed", 7},
                       {"stop", {"END"}},        {"tools", chatTools},         {"tool_choice", chatChoice}};
    json compat = {{"model", "qwen-x"}, {"messages", openAIMessages}, {"max_tokens", 100}, {"temperature", 0.5},
                   {"top_p", 0.9},      {"top_k", 40},                {"seed", 7},         {"stop", {"END"}},
                   {"tools", chatTools}, {"tool_choice", chatChoice}};
    // A copy with only the model changed, so xAI has to keep max_tokens and top_k like any
    // compatible server.
    json xai = compat;
    xai["model"] = "grok-x";
    // The system text moves to instructions, and calls and their results are items of their own in
    // input, beside the messages and not inside them.
    json responses = json::parse(R"({
        "model":"gpt-x","instructions":"be brief","max_output_tokens":100,"temperature":0.5,"top_p":0.9,
        "input":[
            {"role":"user","content":[{"type":"input_text","text":"what is in this picture?"},
                {"type":"input_image","image_url":"data:image/png;base64,iVBOR","detail":"high"}]},
            {"role":"assistant","content":[{"type":"output_text","text":"let me check"}]},
            {"type":"function_call","call_id":"call_1","name":"lookup","arguments":"{\"q\":\"cat\"}"},
            {"type":"function_call_output","call_id":"call_1","output":"a cat"}],
        "tool_choice":{"type":"function","name":"lookup"}})");
    // The tool is flat in this dialect: name and parameters sit next to type, without the
    // "function" object that the chat form wraps around them.
    responses["tools"] = json::array({{{"type", "function"}, {"name", "lookup"}, {"description", "find things"}, {"parameters", schema}}});
    // The model's name is missing here because it travels in the path. The assistant's role
    // becomes "model", and the tool result goes back in a user turn, as a functionResponse that
    // carries the name found through the call ID.
    json gemini = json::parse(R"({
        "contents":[
            {"role":"user","parts":[{"text":"what is in this picture?"},{"inlineData":{"mimeType":"image/png","data":"iVBOR"}}]},
            {"role":"model","parts":[{"text":"let me check"},{"functionCall":{"name":"lookup","args":{"q":"cat"}}}]},
            {"role":"user","parts":[{"functionResponse":{"name":"lookup","response":{"name":"lookup","content":"a cat"}}}]}],
        "systemInstruction":{"parts":[{"text":"be brief"}]},
        "generationConfig":{"maxOutputTokens":100,"temperature":0.5,"topP":0.9,"topK":40,"seed":7,"stopSequences":["END"]},
        "tools":[{"functionDeclarations":[{"name":"lookup","description":"find things",
            "parameters":{"type":"object","properties":{"q":{"type":"string"}},"required":["q"]}}]}],
        "toolConfig":{"functionCallingConfig":{"mode":"ANY","allowedFunctionNames":["lookup"]}}})");
    // The tool result sits in a user turn and refers to its call by tool_use_id. The arguments
    // text is parsed into an object for input.
    json anthropic = json::parse(R"({
        "model":"claude-x","max_tokens":100,"system":"be brief","temperature":0.5,"top_p":0.9,"top_k":40,
        "stop_sequences":["END"],
        "messages":[
            {"role":"user","content":[{"type":"text","text":"what is in this picture?"},
                {"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBOR"}}]},
            {"role":"assistant","content":[{"type":"text","text":"let me check"},
                {"type":"tool_use","id":"call_1","name":"lookup","input":{"q":"cat"}}]},
            {"role":"user","content":[{"type":"tool_result","tool_use_id":"call_1","content":"a cat"}]}],
        "tool_choice":{"type":"tool","name":"lookup"}})");
    // Anthropic takes the whole schema under input_schema, including the members that Gemini's
    // form leaves out.
    anthropic["tools"] = json::array({{{"name", "lookup"}, {"description", "find things"}, {"input_schema", schema}}});

    // A header expected as "" must not carry a value. That keeps the key out of Authorization for
    // Gemini and Anthropic, which get it in a header of their own.
    const Case cases[] = {
        {"openai chat", ProviderKind::OpenAI, false, "gpt-x", "/v1/chat/completions",
         {{"Authorization", "Bearer sk-test"}}, openAIChat},
        {"openai responses", ProviderKind::OpenAI, true, "gpt-x", "/v1/responses", {{"Authorization", "Bearer sk-test"}}, responses},
        {"xai", ProviderKind::XAI, false, "grok-x", "/v1/chat/completions", {{"Authorization", "Bearer sk-test"}}, xai},
        {"compatible", ProviderKind::OpenAICompatible, false, "qwen-x", "/v1/chat/completions",
         {{"Authorization", "Bearer sk-test"}}, compat},
        {"gemini", ProviderKind::Gemini, false, "gemini-x", "/v1beta/models/gemini-x:generateContent",
         {{"x-goog-api-key", "sk-test"}, {"Authorization", ""}}, gemini},
        {"anthropic", ProviderKind::Anthropic, false, "claude-x", "/v1/messages",
         {{"x-api-key", "sk-test"}, {"anthropic-version", "2023-06-01"}, {"Authorization", ""}}, anthropic},
    };
    FakeUpstream fake([](const RecordedRequest&) { return Reply::json(200, json::object()); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both bases end in a slash, yet the expected paths have no double slash, so the client
        // has to join them with care.
        bool versioned = c.kind != ProviderKind::Gemini && c.kind != ProviderKind::Anthropic;
        ChatModel model(config(c.kind, fake, c.model, versioned ? "/v1/" : "/"));
        GenerateParams p = fixture();
        // The OpenAI kind uses the Responses API unless this option turns it off. The "openai
        // responses" case sets nothing and so tests the default.
        if (c.kind == ProviderKind::OpenAI && !c.responses) p.providerOptions["useResponsesAPI"] = false;
        try {
            model.generate({}, p);
        } catch (const std::exception&) {
            // The empty answer may not decode; the request is what counts.
        }
        RecordedRequest got = fake.last();
        EXPECT_EQ(got.method, "POST");
        EXPECT_EQ(got.target, c.path);
        EXPECT_EQ(got.header("Content-Type"), "application/json");
        for (const auto& [name, value] : c.headers) EXPECT_EQ(got.header(name), value) << name;
        // Compared as trees, so the order of members does not matter in this check; the byte check
        // below adds that for the chat path.
        EXPECT_EQ(got.json(), c.body) << got.json().dump(2);
        // The chat body is written as text: in the bytes of its tree's dump.
        if (std::string(c.path) == "/v1/chat/completions") {
            // The library's dump sorts names and writes no spaces. Parsing and dumping again gives
            // back the same bytes only if the sent text did both, for example "messages" before
            // "model".
            EXPECT_EQ(json::parse(got.body).dump(), got.body);
        }
    }
}

// Chat messages written straight to text: the shapes and the escapes a tree
// would give, byte for byte, and invalid UTF-8 refused as the tree's dump
// refuses it.
TEST(ChatModelRequest, ChatMessagesTextEqualsTheTreesDump) {
    FakeUpstream fake([](const RecordedRequest&) { return Reply::json(200, json::object()); });
    // The quote in the model's name shows that the name is escaped too, not only the message
    // texts.
    ChatModel model(config(ProviderKind::OpenAICompatible, fake, "m\"x", "/v1/"));
    GenerateParams p;
    p.system = "sys \u00e9\t";
    // Six messages that become eight on the wire: the system text comes first, and the last
    // message splits in two. The second one mixes a quote, a backslash, control characters, which
    // need escapes, and the characters 7F, slash, < and &, which the library's dump leaves as they
    // are.
    p.messages = {
        {Role::User, {}},  // an empty user turn still sends ""
        {Role::User, {ContentPart::textPart("a\"b\\c\n\x01\x1f\x7f</x>&"), ContentPart::textPart("\xE4\xBD\xA0")}},
        {Role::User, {ContentPart::imagePart("https://x/y.png")}},
        {Role::Assistant, {ContentPart::toolCallPart("c1", "f", "")}},  // no text: content null, arguments "{}"
        {Role::Assistant, {ContentPart::textPart("t"), ContentPart::textPart("u")}},
        {Role::Tool, {ContentPart::toolResultPart("c1", "f", "out\r"), ContentPart::textPart("then")}},
    };
    p.maxTokens = 5;
    p.frequencyPenalty = 0.25;
    // Tests how small numbers are spelled. The library's dump writes -1e-07, with two digits in
    // the exponent, so a text with -1e-7 would be the same number but not the same bytes.
    p.presencePenalty = -1e-7;
    p.providerOptions["reasoningEffort"] = "low";
    try {
        model.generate({}, p);
    } catch (const std::exception&) {
    }
    // A copy, since the next request takes the place of this one as the last.
    const std::string body = fake.last().body;
    EXPECT_EQ(json::parse(body).dump(), body);
    const json msgs = json::parse(body)["messages"];
    // Has to stop the test when it fails: msgs is const, and indexing a const JSON array past its
    // end is undefined. The count is 1 system, 3 user and 2 assistant messages, then 2 from the
    // tool message.
    ASSERT_EQ(msgs.size(), 8u) << body;
    EXPECT_EQ(msgs[1], json({{"role", "user"}, {"content", ""}}));
    // Text parts of a user message stay separate items, so the second text is found at index 1.
    // For an assistant they are joined instead: "t" and "u" arrive as "tu" in msgs[5].
    EXPECT_EQ(msgs[2]["content"][1]["text"], "\xE4\xBD\xA0");
    EXPECT_EQ(msgs[3]["content"], json::parse(R"([{"type":"image_url","image_url":{"url":"https://x/y.png"}}])"));
    EXPECT_TRUE(msgs[4]["content"].is_null());
    // A call with empty arguments is sent as "{}", so the receiver finds valid JSON there.
    EXPECT_EQ(msgs[4]["tool_calls"][0]["function"]["arguments"], "{}");
    EXPECT_EQ(msgs[5], json({{"role", "assistant"}, {"content", "tu"}}));
    // The result and the text came in one tool message. The result keeps the tool role with its
    // call ID, and the text follows as a user message of its own, in that order.
    EXPECT_EQ(msgs[6], json({{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "out\r"}}));
    EXPECT_EQ(msgs[7], json({{"role", "user"}, {"content", "then"}}));

    p.messages = {{Role::User, {ContentPart::textPart("bad \xC3(")}}};
    EXPECT_THROW(model.generate({}, p), std::exception);
}

TEST(ChatModelRequest, StreamingRequests) {
    // The stream has no events, so drain returns as soon as the reply ends. Only the request
    // matters here.
    FakeUpstream fake([](const RecordedRequest&) { return Reply::sse({}); });
    struct Case {
        ProviderKind kind;
        const char* target;
        json expect;  // members the streamed body must carry
    };
    // Two dialect points: only the compatible chat request is checked for include_usage, and
    // Gemini asks for streaming in its path, with alt=sse, so its list of expected members is
    // empty.
    const Case cases[] = {
        {ProviderKind::OpenAICompatible, "/chat/completions", {{"stream", true}, {"stream_options", {{"include_usage", true}}}}},
        {ProviderKind::OpenAI, "/responses", {{"stream", true}}},
        {ProviderKind::Anthropic, "/v1/messages", {{"stream", true}}},
        {ProviderKind::Gemini, "/v1beta/models/m:streamGenerateContent?alt=sse", json::object()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        GenerateParams p;
        p.messages = {{Role::User, {ContentPart::textPart("hi")}}};
        // The model is a temporary and gone after this line, while the stream is read on the next
        // one. A stream therefore must not lean on the model that made it.
        auto s = ChatModel(config(c.kind, fake, "m")).stream({}, p);
        drain(*s);
        RecordedRequest got = fake.last();
        EXPECT_EQ(got.target, c.target);
        EXPECT_EQ(got.header("Accept"), "text/event-stream");
        for (const auto& [k, v] : c.expect.items()) EXPECT_EQ(got.json()[k], v) << k;
    }
}

TEST(ChatModelRequest, ProviderSpecificDefaults) {
    FakeUpstream fake([](const RecordedRequest&) { return Reply::json(200, json::object()); });
    // Sends p and returns the body the fake got. The fake answers with an empty object, so a
    // decode error is expected and dropped; the request has been recorded by then.
    auto send = [&](ProviderKind kind, const GenerateParams& p) {
        try {
            ChatModel(config(kind, fake, "m")).generate({}, p);
        } catch (const std::exception&) {
        }
        return fake.last().json();
    };

    // Anthropic needs max_tokens; a request without one gets the default.
    GenerateParams p;
    // Two calls in one assistant turn, answered by two separate tool messages. The second call has
    // empty arguments, which Anthropic must get as an empty object, because its input is not a
    // text.
    p.messages = {{Role::User, {ContentPart::textPart("hi")}},
                  {Role::Assistant, {ContentPart::toolCallPart("a", "f", "{}"), ContentPart::toolCallPart("b", "g", "")}},
                  {Role::Tool, {ContentPart::toolResultPart("a", "f", "1")}},
                  {Role::Tool, {ContentPart::toolResultPart("b", "g", "2")}}};
    json body = send(ProviderKind::Anthropic, p);
    EXPECT_EQ(body["max_tokens"], 4096);
    // Results of consecutive tool messages arrive in one user turn.
    ASSERT_EQ(body["messages"].size(), 3u);
    EXPECT_EQ(body["messages"][2]["content"].size(), 2u);
    EXPECT_EQ(body["messages"][1]["content"][1]["input"], json::object());
    // Gemini likewise, each response named after its call.
    json gem = send(ProviderKind::Gemini, p);
    // Three turns and not four: the two tool messages are merged into one, in the order of the
    // calls.
    ASSERT_EQ(gem["contents"].size(), 3u);
    EXPECT_EQ(gem["contents"][2]["parts"], json::parse(R"([
        {"functionResponse":{"name":"f","response":{"name":"f","content":"1"}}},
        {"functionResponse":{"name":"g","response":{"name":"g","content":"2"}}}])"));

    // Tool choices per dialect.
    struct Choice {
        // One choice word and its form in each dialect. OpenAI takes the word itself, for the chat
        // and the Responses body alike; the other two wrap it in an object.
        const char* choice;
        json openai, anthropic, gemini;
    };
    // "required" changes its name on the way: it is "any" for Anthropic and "ANY" for Gemini.
    const Choice choices[] = {
        {"auto", "auto", {{"type", "auto"}}, {{"mode", "AUTO"}}},
        {"none", "none", {{"type", "none"}}, {{"mode", "NONE"}}},
        {"required", "required", {{"type", "any"}}, {{"mode", "ANY"}}},
    };
    GenerateParams t;
    t.messages = {{Role::User, {ContentPart::textPart("hi")}}};
    // Description and schema are both empty. This tool serves the choice checks here and the
    // missing-schema checks after them.
    t.tools = {{"f", "", ""}};
    for (const Choice& c : choices) {
        SCOPED_TRACE(c.choice);
        t.toolChoice = c.choice;
        EXPECT_EQ(send(ProviderKind::OpenAICompatible, t)["tool_choice"], c.openai);
        EXPECT_EQ(send(ProviderKind::OpenAI, t)["tool_choice"], c.openai);
        EXPECT_EQ(send(ProviderKind::Anthropic, t)["tool_choice"], c.anthropic);
        EXPECT_EQ(send(ProviderKind::Gemini, t)["toolConfig"]["functionCallingConfig"], c.gemini);
    }
    // A tool without a schema: an empty object schema, or none for Gemini.
    t.toolChoice.reset();
    EXPECT_EQ(send(ProviderKind::OpenAICompatible, t)["tools"][0]["function"]["parameters"],
              json::parse(R"({"type":"object","properties":{}})"));
    EXPECT_FALSE(send(ProviderKind::Gemini, t)["tools"][0]["functionDeclarations"][0].contains("parameters"));
    EXPECT_EQ(send(ProviderKind::Anthropic, t)["tools"][0]["input_schema"]["type"], "object");

    // Images by URL.
    GenerateParams img;
    // A plain link cannot be split into type and data like a data URL, so it has to be passed on
    // as a link. Gemini's form also takes the media type given here, while Anthropic's has no
    // place for it.
    img.messages = {{Role::User, {ContentPart::imagePart("https://example.com/cat.jpg", "", "image/jpeg")}}};
    EXPECT_EQ(send(ProviderKind::Anthropic, img)["messages"][0]["content"][0]["source"],
              json::parse(R"({"type":"url","url":"https://example.com/cat.jpg"})"));
    EXPECT_EQ(send(ProviderKind::Gemini, img)["contents"][0]["parts"][0]["fileData"],
              json::parse(R"({"mimeType":"image/jpeg","fileUri":"https://example.com/cat.jpg"})"));
    EXPECT_EQ(send(ProviderKind::OpenAICompatible, img)["messages"][0]["content"][0]["image_url"]["url"],
              "https://example.com/cat.jpg");
}

// ---------------------------------------------------------------------------
// Whole answers

TEST(ChatModelGenerate, DecodesEachProvidersAnswer) {
    // An answer as the provider sends it and the result expected from it. An answer that leaves
    // out usage, id or model must give zeros and empty texts, not an error.
    struct Case {
        const char* name;
        ProviderKind kind;
        json answer;
        std::string text, reasoning, finish;
        std::vector<ToolCall> calls;  // an ID "*" is made up by the client
        // The order is input, output, total, reasoning, cache read, cache write. Input leaves out
        // tokens read from the cache: 100 prompt tokens with 20 cached are {80, 50, 150, 10, 20,
        // 0}.
        Usage usage;
        std::string id, model;
    };
    // Totals are taken from the answer or added up. Chat without a total gives 3 + 4 = 7.
    // Anthropic's input already excludes the cache, so its total is 12 + 7 + 100 + 5 = 124. Gemini
    // counts thoughts apart, so output is 8 + 4 = 12 and input 40 - 10 = 30. The finish reason
    // follows the content too: Gemini's STOP with a function call becomes "tool-calls", while a
    // Responses answer cut off at its token limit stays "length" although it holds a call.
    const Case cases[] = {
        {"openai chat tool call", ProviderKind::OpenAICompatible, json::parse(R"({
            "id":"chatcmpl-1","model":"qwen-x","choices":[{"index":0,"message":{"role":"assistant","content":null,
            "reasoning_content":"thinking","tool_calls":[{"id":"call_a","type":"function",
            "function":{"name":"lookup","arguments":"{\"q\":1}"}}]},"finish_reason":"tool_calls"}],
            "usage":{"prompt_tokens":100,"completion_tokens":50,"total_tokens":150,
            "prompt_tokens_details":{"cached_tokens":20},"completion_tokens_details":{"reasoning_tokens":10}}})"),
         "", "thinking", "tool-calls", {{"call_a", "lookup", R"({"q":1})"}}, {80, 50, 150, 10, 20, 0}, "chatcmpl-1", "qwen-x"},
        {"openai chat length", ProviderKind::XAI, json::parse(R"({
            "id":"x1","model":"grok","choices":[{"message":{"content":"partial","reasoning":"r"},"finish_reason":"length"}],
            "usage":{"prompt_tokens":3,"completion_tokens":4}})"),
         "partial", "r", "length", {}, {3, 4, 7, 0, 0, 0}, "x1", "grok"},
        {"openai chat content filter", ProviderKind::OpenAICompatible, json::parse(R"({
            "choices":[{"message":{"content":""},"finish_reason":"content_filter"}]})"),
         "", "", "content-filter", {}, {}, "", ""},
        {"responses", ProviderKind::OpenAI, json::parse(R"({
            "id":"resp_1","model":"gpt-5","status":"completed","output":[
            {"type":"reasoning","summary":[{"type":"summary_text","text":"hmm"}]},
            {"type":"message","role":"assistant","content":[{"type":"output_text","text":"Hel"},{"type":"output_text","text":"lo"}]}],
            "usage":{"input_tokens":30,"input_tokens_details":{"cached_tokens":10},"output_tokens":5,
            "output_tokens_details":{"reasoning_tokens":2},"total_tokens":35}})"),
         "Hello", "hmm", "stop", {}, {20, 5, 35, 2, 10, 0}, "resp_1", "gpt-5"},
        {"responses incomplete with call", ProviderKind::OpenAI, json::parse(R"({
            "id":"resp_2","status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},"output":[
            {"type":"function_call","call_id":"call_r","name":"lookup","arguments":"{}"}]})"),
         "", "", "length", {{"call_r", "lookup", "{}"}}, {}, "resp_2", ""},
        {"gemini", ProviderKind::Gemini, json::parse(R"({
            "candidates":[{"content":{"role":"model","parts":[{"text":"deep thought","thought":true},{"text":"Hi"},
            {"functionCall":{"name":"lookup","args":{"q":"x"}}}]},"finishReason":"STOP"}],
            "usageMetadata":{"promptTokenCount":40,"candidatesTokenCount":8,"thoughtsTokenCount":4,
            "cachedContentTokenCount":10,"totalTokenCount":52},"modelVersion":"gemini-2.5","responseId":"r1"})"),
         "Hi", "deep thought", "tool-calls", {{"*", "lookup", R"({"q":"x"})"}}, {30, 12, 52, 4, 10, 0}, "r1", "gemini-2.5"},
        {"gemini max tokens", ProviderKind::Gemini, json::parse(R"({
            "candidates":[{"content":{"parts":[{"text":"cut"}]},"finishReason":"MAX_TOKENS"}]})"),
         "cut", "", "length", {}, {}, "", ""},
        {"gemini safety", ProviderKind::Gemini, json::parse(R"({"candidates":[{"finishReason":"SAFETY"}]})"),
         "", "", "content-filter", {}, {}, "", ""},
        {"anthropic", ProviderKind::Anthropic, json::parse(R"({
            "id":"msg_1","type":"message","role":"assistant","model":"claude-x","content":[
            {"type":"thinking","thinking":"ponder","signature":"s"},{"type":"text","text":"Sure"},
            {"type":"tool_use","id":"toolu_1","name":"lookup","input":{"q":"y"}}],"stop_reason":"tool_use",
            "usage":{"input_tokens":12,"output_tokens":7,"cache_read_input_tokens":100,"cache_creation_input_tokens":5}})"),
         "Sure", "ponder", "tool-calls", {{"toolu_1", "lookup", R"({"q":"y"})"}}, {12, 7, 124, 0, 100, 5}, "msg_1", "claude-x"},
        {"anthropic max tokens", ProviderKind::Anthropic, json::parse(R"({
            "id":"msg_2","content":[{"type":"text","text":"long"}],"stop_reason":"max_tokens",
            "usage":{"input_tokens":1,"output_tokens":2}})"),
         "long", "", "length", {}, {1, 2, 3, 0, 0, 0}, "msg_2", ""},
    };
    // The handler reads this by reference, so one fake serves all cases. It is declared before the
    // fake and so outlives it, and it changes only between requests, since generate returns before
    // the next case sets it.
    json answer;
    FakeUpstream fake([&](const RecordedRequest&) { return Reply::json(200, answer); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answer = c.answer;
        GenerateParams p;
        p.messages = {{Role::User, {ContentPart::textPart("hi")}}};
        GenerateResult r = ChatModel(config(c.kind, fake, "m")).generate({}, p);
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.reasoning, c.reasoning);
        EXPECT_EQ(r.finishReason, c.finish);
        // Stops the test on a mismatch, because the loop indexes the result with the expected
        // list's size.
        ASSERT_EQ(r.toolCalls.size(), c.calls.size());
        for (size_t i = 0; i < c.calls.size(); ++i) {
            ToolCall want = c.calls[i];
            if (want.id == "*") {
                // A search that may only match at position 0 is a test for the prefix. The rest of
                // a made-up ID cannot be known beforehand.
                EXPECT_EQ(r.toolCalls[i].id.rfind("call_", 0), 0u) << r.toolCalls[i].id;
                // Takes over the ID just checked, so that the comparison of the whole call still
                // covers the name and the arguments.
                want.id = r.toolCalls[i].id;
            }
            EXPECT_EQ(r.toolCalls[i], want);
        }
        EXPECT_EQ(r.usage, c.usage) << "in=" << r.usage.inputTokens << " out=" << r.usage.outputTokens
                                    << " total=" << r.usage.totalTokens << " cr=" << r.usage.cacheReadTokens;
        EXPECT_EQ(r.response.id, c.id);
        EXPECT_EQ(r.response.model, c.model);
    }
}

TEST(ChatModelGenerate, ErrorStatusCarriesStatusAndBody) {
    const std::string body = R"({"error":{"message":"slow down","type":"rate_limit"}})";
    FakeUpstream fake([&](const RecordedRequest&) { return Reply::text(429, body, "application/json"); });
    GenerateParams p;
    p.messages = {{Role::User, {ContentPart::textPart("hi")}}};
    // One kind per family of dialects. Status and body must reach the caller unchanged whichever
    // codec is in use.
    for (ProviderKind kind : {ProviderKind::OpenAI, ProviderKind::Anthropic, ProviderKind::Gemini}) {
        ChatModel model(config(kind, fake, "m"));
        try {
            model.generate({}, p);
            ADD_FAILURE() << "error status accepted";
        } catch (const UpstreamError& e) {
            EXPECT_EQ(e.status(), 429);
            EXPECT_EQ(e.body(), body);
            // The upstream's own message has to be part of what(), so that a log line without the
            // body still tells the cause.
            EXPECT_NE(std::string(e.what()).find("slow down"), std::string::npos);
        }
        // The stream fails at once, before any chunk.
        try {
            // The result is dropped because stream itself has to throw. Callers learn of a bad
            // status here and not from an error chunk.
            model.stream({}, p);
            ADD_FAILURE() << "error status accepted by stream";
        } catch (const UpstreamError& e) {
            EXPECT_EQ(e.status(), 429);
            EXPECT_EQ(e.body(), body);
        }
    }
    // A redirect is not an answer.
    fake.setHandler([](const RecordedRequest&) {
        Reply r = Reply::text(302, "");
        // The target is a path on the same fake. The caller must see the 302 itself as an
        // UpstreamError.
        r.headers.push_back({"Location", "/elsewhere"});
        return r;
    });
    try {
        ChatModel(config(ProviderKind::OpenAICompatible, fake, "m")).generate({}, p);
        ADD_FAILURE();
    } catch (const UpstreamError& e) {
        EXPECT_EQ(e.status(), 302);
    }
}

// ---------------------------------------------------------------------------
// Streams

TEST(ChatModelStream, ScriptsBecomeChunkSequences) {
    // The events an upstream sends and the lines render must give for them. Scripts in which the
    // client has to make up call IDs set anonymous, since those IDs differ from run to run.
    struct Case {
        const char* name;
        ProviderKind kind;
        std::vector<std::string> script;
        std::vector<std::string> chunks;
        bool anonymous = false;
    };
    // Builds one chat event. The finish reason defaults to null, as in the events before the last
    // one, and a null there must not end the answer.
    auto chat = [](const json& delta, const json& finish = nullptr) {
        return sseData(json{{"id", "c1"}, {"model", "qwen-x"},
                            {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}});
    };
    // Builds a piece of a tool call. A null id or name leaves the member out, as the later pieces
    // of a call do; then only the index says which call the arguments belong to.
    auto call = [](int index, const char* id, const char* name, const char* args) {
        json tc = {{"index", index}, {"function", {{"arguments", args}}}};
        if (id) tc["id"] = id;
        if (name) tc["function"]["name"] = name;
        return json{{"tool_calls", {tc}}};
    };
    // Comes after the event with the finish reason and has no choices. The Finish chunk therefore
    // has to wait for it, or its counts would be lost: 100 prompt tokens less 30 cached give
    // in=70.
    const std::string chatUsage = sseData(json::parse(R"({"id":"c1","choices":[],"usage":{"prompt_tokens":100,
        "completion_tokens":20,"total_tokens":120,"prompt_tokens_details":{"cached_tokens":30},
        "completion_tokens_details":{"reasoning_tokens":5}}})"));
    // The first half of Anthropic's usage. The message_delta near the end brings output_tokens 15,
    // which replaces the 1 given here, and the total becomes 25 + 15 + 10 + 3 = 53.
    const std::string anthropicStart = sseEvent("message_start", json::parse(R"({"type":"message_start","message":{
        "id":"msg_1","model":"claude-x","usage":{"input_tokens":25,"output_tokens":1,"cache_read_input_tokens":10,
        "cache_creation_input_tokens":3}}})"));
    auto block = [](const char* type, const json& body) { return sseEvent(type, body); };

    // In the first script pieces of calls 0 and 1 are mixed. Call 0 collects {"q": and then 1},
    // and whole calls are given out only after the finish reason, in index order. Empty content
    // gives no chunk. A script that breaks off gives what had arrived and no Finish, so a reader
    // can tell a cut answer from a complete one. An error event gives an Error chunk, again
    // without Finish. Gemini sends function calls whole, so they have no start or delta lines.
    const Case cases[] = {
        {"chat: reasoning, text, two tool calls split across chunks, trailing usage",
         ProviderKind::OpenAICompatible,
         {chat({{"role", "assistant"}, {"content", ""}}), chat({{"reasoning_content", "think"}}), chat({{"content", "Hel"}}),
          chat({{"content", "lo"}}), chat(call(0, "call_a", "lookup", "")), chat(call(0, nullptr, nullptr, "{\"q\":")),
          chat(call(1, "call_b", "other", "{}")), chat(call(0, nullptr, nullptr, "1}")), chat(json::object(), "tool_calls"),
          chatUsage, "data: [DONE]\n\n"},
         {"reasoning:think", "text:Hel", "text:lo", "start:call_a:lookup:", "delta:call_a:{\"q\":",
          "start:call_b:other:{}", "delta:call_a:1}", "call:call_a:lookup:{\"q\":1}", "call:call_b:other:{}",
          "finish:tool-calls in=70 out=20 total=120 reasoning=5 cacheRead=30 cacheWrite=0 id=c1 model=qwen-x"}},
        {"chat: 'reasoning' member, finish without [DONE]",
         ProviderKind::XAI,
         {chat({{"reasoning", "r"}}), chat({{"content", "ok"}}), chat(json::object(), "stop")},
         {"reasoning:r", "text:ok", "finish:stop in=0 out=0 total=0 reasoning=0 cacheRead=0 cacheWrite=0 id=c1 model=qwen-x"}},
        {"chat: tool call without an ID gets one", ProviderKind::OpenAICompatible,
         {chat(call(0, nullptr, "f", "{}")), chat(json::object(), "tool_calls"), "data: [DONE]\n\n"},
         {"start:#1:f:{}", "call:#1:f:{}",
          "finish:tool-calls in=0 out=0 total=0 reasoning=0 cacheRead=0 cacheWrite=0 id=c1 model=qwen-x"},
         true},
        {"chat: closes before finishing", ProviderKind::OpenAICompatible, {chat({{"content", "Hi"}})}, {"text:Hi"}},
        {"chat: error event", ProviderKind::OpenAICompatible,
         {chat({{"content", "a"}}), sseData(json::parse(R"({"error":{"message":"overloaded","type":"server_error"}})"))},
         {"text:a", "error:overloaded"}},
        {"responses: reasoning, text, tool call, completed",
         ProviderKind::OpenAI,
         {sseEvent("response.created", json::parse(R"({"type":"response.created","response":{"id":"resp_1","model":"gpt-5","status":"in_progress"}})")),
          sseEvent("response.reasoning_summary_text.delta", {{"type", "response.reasoning_summary_text.delta"}, {"delta", "plan"}}),
          sseEvent("response.output_text.delta", {{"type", "response.output_text.delta"}, {"delta", "Hi"}}),
          sseEvent("response.output_item.added", json::parse(R"({"type":"response.output_item.added","output_index":1,
              "item":{"type":"function_call","id":"fc_1","call_id":"call_x","name":"lookup","arguments":""}})")),
          sseEvent("response.function_call_arguments.delta", json::parse(R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","output_index":1,"delta":"{\"q\""})")),
          sseEvent("response.function_call_arguments.delta", json::parse(R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","output_index":1,"delta":":2}"})")),
          sseEvent("response.output_item.done", json::parse(R"({"type":"response.output_item.done","output_index":1,
              "item":{"type":"function_call","id":"fc_1","call_id":"call_x","name":"lookup","arguments":"{\"q\":2}"}})")),
          sseEvent("response.completed", json::parse(R"({"type":"response.completed","response":{"id":"resp_1","model":"gpt-5",
              "status":"completed","usage":{"input_tokens":50,"input_tokens_details":{"cached_tokens":40},"output_tokens":9,
              "output_tokens_details":{"reasoning_tokens":3},"total_tokens":59}}})"))},
         {"reasoning:plan", "text:Hi", "start:call_x:lookup:", "delta:call_x:{\"q\"", "delta:call_x::2}",
          "call:call_x:lookup:{\"q\":2}",
          "finish:tool-calls in=10 out=9 total=59 reasoning=3 cacheRead=40 cacheWrite=0 id=resp_1 model=gpt-5"}},
        {"responses: incomplete", ProviderKind::OpenAI,
         {sseEvent("response.output_text.delta", {{"type", "response.output_text.delta"}, {"delta", "x"}}),
          sseEvent("response.incomplete", json::parse(R"({"type":"response.incomplete","response":{"id":"r","status":"incomplete",
              "incomplete_details":{"reason":"max_output_tokens"},"usage":{"input_tokens":1,"output_tokens":2,"total_tokens":3}}})"))},
         {"text:x", "finish:length in=1 out=2 total=3 reasoning=0 cacheRead=0 cacheWrite=0 id=r model="}},
        {"responses: failed", ProviderKind::OpenAI,
         {sseEvent("response.failed", json::parse(R"({"type":"response.failed","response":{"status":"failed","error":{"code":"server_error","message":"boom"}}})"))},
         {"error:boom"}},
        {"gemini: thought, text, function call, usage on the last piece",
         ProviderKind::Gemini,
         {sseData(json::parse(R"({"candidates":[{"content":{"role":"model","parts":[{"text":"hmm","thought":true}]}}],
              "usageMetadata":{"promptTokenCount":5},"responseId":"g1","modelVersion":"gemini-2.5"})")),
          sseData(json::parse(R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Hel"}]}}]})")),
          sseData(json::parse(R"({"candidates":[{"content":{"role":"model","parts":[{"text":"lo"},
              {"functionCall":{"name":"lookup","args":{"q":"z"}}}]},"finishReason":"STOP"}],
              "usageMetadata":{"promptTokenCount":15,"cachedContentTokenCount":5,"candidatesTokenCount":3,"thoughtsTokenCount":2,"totalTokenCount":20}})"))},
         {"reasoning:hmm", "text:Hel", "text:lo", "call:#1:lookup:{\"q\":\"z\"}",
          "finish:tool-calls in=10 out=5 total=20 reasoning=2 cacheRead=5 cacheWrite=0 id=g1 model=gemini-2.5"},
         true},
        {"gemini: closes before finishing", ProviderKind::Gemini,
         {sseData(json::parse(R"({"candidates":[{"content":{"parts":[{"text":"Hi"}]}}]})"))}, {"text:Hi"}},
        {"gemini: error", ProviderKind::Gemini,
         {sseData(json::parse(R"({"error":{"code":503,"message":"overloaded","status":"UNAVAILABLE"}})"))}, {"error:overloaded"}},
        {"anthropic: thinking, text, tool input deltas, merged usage",
         ProviderKind::Anthropic,
         {anthropicStart,
          block("content_block_start", json::parse(R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})")),
          block("content_block_delta", json::parse(R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hmm"}})")),
          block("content_block_stop", json::parse(R"({"type":"content_block_stop","index":0})")),
          block("content_block_start", json::parse(R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})")),
          block("content_block_delta", json::parse(R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Hi"}})")),
          block("content_block_stop", json::parse(R"({"type":"content_block_stop","index":1})")),
          block("content_block_start", json::parse(R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_1","name":"lookup","input":{}}})")),
          block("content_block_delta", json::parse(R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"q\":"}})")),
          block("content_block_delta", json::parse(R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"3}"}})")),
          block("content_block_stop", json::parse(R"({"type":"content_block_stop","index":2})")),
          block("ping", json::parse(R"({"type":"ping"})")),
          block("message_delta", json::parse(R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":15}})")),
          block("message_stop", json::parse(R"({"type":"message_stop"})"))},
         {"reasoning:hmm", "text:Hi", "start:toolu_1:lookup:", "delta:toolu_1:{\"q\":", "delta:toolu_1:3}",
          "call:toolu_1:lookup:{\"q\":3}",
          "finish:tool-calls in=25 out=15 total=53 reasoning=0 cacheRead=10 cacheWrite=3 id=msg_1 model=claude-x"}},
        {"anthropic: error event", ProviderKind::Anthropic,
         {anthropicStart,
          block("error", json::parse(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"))},
         {"error:Overloaded"}},
        {"anthropic: closes before message_stop", ProviderKind::Anthropic,
         {anthropicStart,
          block("content_block_start", json::parse(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})")),
          block("content_block_delta", json::parse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"par"}})"))},
         {"text:par"}},
    };

    Reply reply;
    // Returns a copy of the reply as it stands when the request comes in, so it must be set before
    // stream is called.
    FakeUpstream fake([&](const RecordedRequest&) { return reply; });
    for (const Case& c : cases) {
        for (const Reply& r : bothCuts(c.script)) {
            // The number of steps equals the number of events only for the uncut reply, which
            // gives the failure message its label.
            SCOPED_TRACE(std::string(c.name) + (r.steps.size() == c.script.size() ? " (whole events)" : " (7-byte pieces)"));
            reply = r;
            GenerateParams p;
            p.messages = {{Role::User, {ContentPart::textPart("hi")}}};
            auto s = ChatModel(config(c.kind, fake, "m")).stream({}, p);
            auto chunks = drain(*s);
            EXPECT_EQ(render(chunks, c.anonymous), c.chunks);
            int finishes = 0;
            for (const auto& ch : chunks) finishes += ch.type == ChunkType::Finish;
            // At most one and not exactly one, because scripts that break off or end in an error
            // have none.
            EXPECT_LE(finishes, 1);
        }
    }
}

TEST(ChatModelStream, ChunksArriveBeforeTheStreamEnds) {
    FakeUpstream fake([](const RecordedRequest&) {
        // An event without a finish reason, so neither chunk can be mistaken for the end of the
        // answer.
        auto d = [](const char* text) {
            return sseData(json{{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}});
        };
        Reply r = Reply::sse({d("one"), d("two")}, 0ms);
        r.hang = 30000ms;  // the stream cannot end before it is cancelled
        return r;
    });
    GenerateParams p;
    p.messages = {{Role::User, {ContentPart::textPart("hi")}}};
    auto s = ChatModel(config(ProviderKind::OpenAICompatible, fake, "m")).stream({}, p);
    std::atomic<int> wakes{0};
    // Set after stream has returned, when chunks may already be waiting; the check below still
    // wants at least one wake. The counter is atomic because the callback may run on another
    // thread.
    s->onReady([&] { ++wakes; });
    StreamChunk c;
    // The limit is well below the 30 seconds of the hang. A client that kept chunks back until the
    // end of the answer would time out here.
    ASSERT_EQ(s->next(c, 10s), ChunkStream::Poll::Chunk);
    EXPECT_EQ(c.text, "one");
    ASSERT_EQ(s->next(c, 10s), ChunkStream::Poll::Chunk);
    EXPECT_EQ(c.text, "two");
    EXPECT_EQ(s->tryNext(c), ChunkStream::Poll::Timeout);  // the upstream is quiet, not done
    // A lower bound only, as two chunks may share one wake or cause one each.
    EXPECT_GE(wakes.load(), 1);
    s->cancel();
    // Closed and not Timeout: after a cancel a reader must learn at once that nothing more will
    // come, though the upstream is still hanging.
    EXPECT_EQ(s->next(c, 3000ms), ChunkStream::Poll::Closed);
}

TEST(ChatModelStream, CancellingClosesTheUpstreamConnection) {
    FakeUpstream fake([](const RecordedRequest&) {
        Reply r = Reply::sse({sseData(json{{"choices", {{{"index", 0}, {"delta", {{"content", "hi"}}}}}}})});
        // Much longer than the 3 seconds the checks below wait, so a connection seen to close was
        // closed by the client and not by the end of the reply.
        r.hang = 20000ms;
        return r;
    });
    GenerateParams p;
    p.messages = {{Role::User, {ContentPart::textPart("hi")}}};
    ChatModel model(config(ProviderKind::OpenAICompatible, fake, "m"));

    // By the stream's own cancel.
    auto s = model.stream({}, p);
    StreamChunk c;
    // Reading one chunk first makes sure the connection is open and in use when the cancel comes.
    ASSERT_EQ(s->next(c, 2000ms), ChunkStream::Poll::Chunk);
    s->cancel();
    // The fake counts closed connections over its whole life, hence 1 here and then 2 and 3 for
    // the next two ways.
    EXPECT_TRUE(fake.waitClientsGone(1, 3000ms));
    EXPECT_EQ(s->next(c, 3000ms), ChunkStream::Poll::Closed);  // no error chunk for a cancel

    // By the caller's context.
    Context ctx = Context().withCancel();
    auto s2 = model.stream(ctx, p);
    ASSERT_EQ(s2->next(c, 2000ms), ChunkStream::Poll::Chunk);
    ctx.cancel();
    // s2 is still alive at this point, so it can only be the context that closed its connection.
    EXPECT_TRUE(fake.waitClientsGone(2, 3000ms));

    // By dropping the stream.
    auto s3 = model.stream({}, p);
    ASSERT_EQ(s3->next(c, 2000ms), ChunkStream::Poll::Chunk);
    // Destroys the stream without a cancel. Its end has to close the connection, or an abandoned
    // answer would go on being sent.
    s3.reset();
    EXPECT_TRUE(fake.waitClientsGone(3, 3000ms));
}

TEST(ChatModelStream, TimeoutCutsAStreamWithAnErrorChunk) {
    FakeUpstream fake([](const RecordedRequest&) {
        Reply r = Reply::sse({sseData(json{{"choices", {{{"index", 0}, {"delta", {{"content", "hi"}}}}}}})});
        r.hang = 30000ms;
        return r;
    });
    HttpClientOptions opts;
    // This limit covers the stream as well as the wait for its start: the first chunk arrives in
    // time, and the silence after it uses up the 300 ms.
    opts.timeoutMs = 300;
    ModelConfig cfg = config(ProviderKind::OpenAICompatible, fake, "m");
    // The model works with the client found in its config, which is how a test or a caller gives
    // it other limits.
    cfg.http = std::make_shared<HttpClient>(opts);
    GenerateParams p;
    p.messages = {{Role::User, {ContentPart::textPart("hi")}}};
    auto start = std::chrono::steady_clock::now();
    // Reads to the end without a limit of its own, so it returns only because the timeout closes
    // the stream after the error chunk.
    auto chunks = drain(*ChatModel(cfg).stream({}, p));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // far inside the hang
    // Two chunks exactly: the text that came before the timeout is kept, and a single error
    // follows it without a Finish.
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].text, "hi");
    EXPECT_EQ(chunks[1].type, ChunkType::Error);
    // The text looked for is the Chinese word for a timeout, so changing the language of that
    // message breaks this check.
    EXPECT_NE(std::string(chunks[1].error->what()).find("超时"), std::string::npos);

    // A whole answer that never comes fails the same way.
    fake.setHandler([](const RecordedRequest&) {
        Reply r = Reply::sse({});
        r.hang = 5000ms;
        return r;
    });
    // The config still holds the client with the 300 ms limit, far below the 5 seconds the fake
    // now stays silent. With no stream to carry an error chunk, the failure comes as an exception.
    EXPECT_THROW(ChatModel(cfg).generate({}, p), TransportError);
}

// Pins the words for the same seven types that render handles. They are C strings, so they are
// compared by their characters and not by their addresses.
TEST(ChatModelStream, ChunkTypeWords) {
    EXPECT_STREQ(chunkTypeName(ChunkType::Text), "text");
    EXPECT_STREQ(chunkTypeName(ChunkType::Reasoning), "reasoning");
    EXPECT_STREQ(chunkTypeName(ChunkType::ToolCall), "tool_call");
    EXPECT_STREQ(chunkTypeName(ChunkType::ToolCallStreamingStart), "tool_call_streaming_start");
    EXPECT_STREQ(chunkTypeName(ChunkType::ToolCallDelta), "tool_call_delta");
    EXPECT_STREQ(chunkTypeName(ChunkType::Error), "error");
    EXPECT_STREQ(chunkTypeName(ChunkType::Finish), "finish");
}

TEST(ChatModelStream, WholeAnswerToAStreamRequest) {
    // The upstream ignores the wish for a stream and sends one JSON answer. A reader of the stream
    // must not notice: the answer is cut into a text chunk and a Finish that carries its usage, id
    // and model.
    FakeUpstream fake([](const RecordedRequest&) {
        return Reply::json(200, json::parse(R"({"id":"c9","model":"m9","choices":[{"message":{"content":"all at once"},
            "finish_reason":"stop"}],"usage":{"prompt_tokens":4,"completion_tokens":3,"total_tokens":7}})"));
    });
    GenerateParams p;
    p.messages = {{Role::User, {ContentPart::textPart("hi")}}};
    auto chunks = drain(*ChatModel(config(ProviderKind::OpenAICompatible, fake, "m")).stream({}, p));
    EXPECT_EQ(render(chunks), (std::vector<std::string>{
                                  "text:all at once",
                                  "finish:stop in=4 out=3 total=7 reasoning=0 cacheRead=0 cacheWrite=0 id=c9 model=m9"}));

    // Events sent under a JSON content type are still events.
    fake.setHandler([](const RecordedRequest&) {
        Reply r = Reply::sse({sseData(json::parse(R"({"choices":[{"index":0,"delta":{"content":"ev"},"finish_reason":"stop"}]})")),
                              "data: [DONE]\n\n"});
        // Replaces the whole header list, so nothing is left to announce an event stream. The
        // client has to tell events from a whole answer by the body.
        r.headers = {{"Content-Type", "application/json"}};
        return r;
    });
    chunks = drain(*ChatModel(config(ProviderKind::OpenAICompatible, fake, "m")).stream({}, p));
    // The only event holds both text and finish reason, and must give one chunk for each, the text
    // first.
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].text, "ev");
    EXPECT_EQ(chunks[1].type, ChunkType::Finish);
}

// A reader that falls behind holds the upstream back rather than queueing
// its whole answer; once it reads again every chunk arrives, in order.
TEST(ChatModelStream, AReaderThatFallsBehindPausesTheUpstream) {
    constexpr int kEvents = 7500;  // about 30 MB, within the answer size cap
    // Makes each event about 4 KB, so 7500 of them are far more than the socket buffers and the
    // stream's queue can take in.
    const std::string pad(4000, 'p');
    // Counts the events the fake has built. It is atomic, since the fake raises it while this test
    // reads it.
    std::atomic<int> made{0};
    FakeUpstream fake([&](const RecordedRequest&) {
        Reply r;
        r.streamed = true;
        r.headers = {{"Content-Type", "text/event-stream"}};
        for (int i = 0; i < kEvents; ++i) {
            dv::test::Step step;
            // The text is built when its step is due, which is what lets made show how far the
            // upstream got. The number i is copied because the loop is over by then, while pad and
            // made outlive the fake and may be captured by reference.
            step.make = [&, i] {
                ++made;
                // The event's number in front of the padding lets the reader check that no chunk
                // is lost, repeated or out of order.
                return sseData(json{{"choices", {{{"index", 0}, {"delta", {{"content", std::to_string(i) + pad}}}}}}});
            };
            r.steps.push_back(std::move(step));
        }
        // An event that only ends the answer. Its delta is empty, so it adds no text chunk and the
        // count stays at kEvents.
        r.steps.push_back({0ms, sseData(json{{"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}}}})});
        r.steps.push_back({0ms, "data: [DONE]\n\n"});
        return r;
    });
    GenerateParams p;
    p.messages = {{Role::User, {ContentPart::textPart("hi")}}};
    auto s = ChatModel(config(ProviderKind::OpenAICompatible, fake, "m")).stream({}, p);

    // Nothing is read until the upstream can send no more (the socket
    // buffers between may take much of the answer).
    int last = -1;
    // Waits until the count has not moved for 200 ms, which means the upstream is held back. The
    // 100 rounds bound the wait at about 20 seconds.
    for (int i = 0; i < 100 && made.load() != last; ++i) {
        last = made.load();
        std::this_thread::sleep_for(200ms);
    }
    // What waits in the stream's queue is near its cap, not all that arrived.
    StreamChunk c;
    int texts = 0;
    // Takes only what is ready and never waits, so it ends when the queue is empty. Reading makes
    // room again, so a few chunks may arrive while the loop runs.
    while (s->tryNext(c) == ChunkStream::Poll::Chunk) {
        ASSERT_EQ(c.type, ChunkType::Text);
        ASSERT_EQ(c.text, std::to_string(texts) + pad);
        ++texts;
    }
    EXPECT_GT(texts, 0);
    // A generous bound for that reason: 2000 chunks are about 8 MB, against 30 MB if the whole
    // answer had been queued.
    EXPECT_LT(texts, 2000) << "the queue took " << texts << " chunks for a reader that read nothing";

    bool finished = false;
    // Now reads with a wait, so the upstream can go on. A pause that was never lifted would end
    // this loop with a timeout and fail the count below.
    while (s->next(c, 10000ms) == ChunkStream::Poll::Chunk) {
        // The message after << is evaluated only when the check fails, so the error is looked at
        // only for a chunk that is an Error.
        ASSERT_NE(c.type, ChunkType::Error) << c.error->what();
        if (c.type == ChunkType::Text) {
            // texts goes on from the first loop, so the numbering is checked across the pause as
            // well.
            ASSERT_EQ(c.text, std::to_string(texts) + pad) << "chunk " << texts;
            ++texts;
        }
        finished = finished || c.type == ChunkType::Finish;
    }
    EXPECT_EQ(texts, kEvents);
    // The count alone would not show whether the answer ended properly; Finish proves that the
    // last events came through too.
    EXPECT_TRUE(finished);
}
