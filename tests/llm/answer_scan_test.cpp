// Whole answers read from their text must give what the tree's decode gives,
// and every text the text reader cannot vouch for must be left to the tree.
#include <gtest/gtest.h>

#include "llm/codec.h"

using namespace dv::llm;
using detail::json;

namespace {

struct Case {
    const char* name;
    const char* body;
    bool fromText;  // read from the text; else left to the tree's decode
};

// The tree's result, or the text of what it threw.
std::string treeDecode(const detail::Codec& codec, const std::string& body, GenerateResult& out) {
    // The last argument turns exceptions off, so broken JSON comes back as a discarded value.
    // Without it the parse would throw outside the try below and end the whole test.
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded()) return "not JSON";
    try {
        // A decode that throws may leave out partly filled. That does no harm, because run
        // compares results only when the returned text is empty.
        out = codec.decode(j);
    } catch (const std::exception& e) {
        return e.what();
    }
    // An empty text means success; run compares with "" before it looks at out.
    return {};
}

// Compares field by field, so a difference names the field that differs. A field added to
// GenerateResult is not checked until it gets a line here.
void expectSame(const GenerateResult& tree, const GenerateResult& text) {
    EXPECT_EQ(text.text, tree.text);
    EXPECT_EQ(text.reasoning, tree.reasoning);
    EXPECT_EQ(text.finishReason, tree.finishReason);
    EXPECT_EQ(text.usage, tree.usage);
    EXPECT_EQ(text.response.id, tree.response.id);
    EXPECT_EQ(text.response.model, tree.response.model);
    // The sizes must agree before the loop indexes both lists with the same i. ASSERT leaves only
    // this function, so run goes on with its next case.
    ASSERT_EQ(text.toolCalls.size(), tree.toolCalls.size());
    for (size_t i = 0; i < tree.toolCalls.size(); ++i) {
        // A copy, so that its ID can be replaced. The length 29 is the 5 characters of "call_"
        // plus 24 more. An ID given in a body, such as "call_a" with 6 characters, does not fit
        // that and is compared as it stands.
        ToolCall want = tree.toolCalls[i];
        // A call without an ID gets a fresh one on each reading.
        if (want.id.rfind("call_", 0) == 0 && want.id.size() == 29 && text.toolCalls[i].id.size() == 29) want.id = text.toolCalls[i].id;
        EXPECT_EQ(text.toolCalls[i], want) << "call " << i;
    }
}

// Runs both readers on the same body. A case marked true needs three things: decodeText accepts
// it, the tree's decode succeeds, and the results agree. A case marked false needs only that
// decodeText declines; whether the tree then succeeds (a duplicate id) or fails (truncated text)
// is left open.
void run(const detail::Codec& codec, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GenerateResult tree, text;
        const std::string failure = treeDecode(codec, c.body, tree);
        const bool read = codec.decodeText(c.body, text);
        // A wrong verdict ends the run, so the cases after it are not tried. The tree's failure is
        // printed to show whether the body was decodable at all.
        ASSERT_EQ(read, c.fromText) << failure;
        if (read) {
            ASSERT_EQ(failure, "") << "read from the text though the tree's decode fails";
            expectSame(tree, text);
        }
    }
}

}  // namespace

// Repeated names decide many of these cases. The tree keeps the last of two equal names, so
// {"id":"a","id":"b"} gives "b" there, while a reader going front to back has already met "a".
// Such a body is left to the tree when the repeated name is one that is read. Repeats under names
// nobody reads, or inside a call's arguments, are still read from the text, and the arguments must
// then come out as the tree dumps them.
TEST(AnswerScan, ChatAnswersReadAsTheTreeReadsThem) {
    const std::vector<Case> cases = {
        {"plain", R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"pong","role":"assistant"}}],
            "id":"chatcmpl-1","model":"m-up","object":"chat.completion",
            "usage":{"completion_tokens":3,"prompt_tokens":12,"total_tokens":15}})", true},
        {"escapes, surrogate pairs and raw UTF-8",
         R"( {"choices":[{"message":{"content":"caf\u00e9 \ud83d\ude00 \"q\" \\ \/ \n\t 日本 <&>"}}],
            "\u0069d":"esc\u0061ped key","model":"m"} )", true},
        {"numbers: big, negative, floats, exponents", R"({"choices":[{"message":{"content":"x"},"finish_reason":"length"}],
            "usage":{"prompt_tokens":18446744073709551615,"completion_tokens":-4,"total_tokens":12.9,
            "prompt_tokens_details":{"cached_tokens":1e3},"completion_tokens_details":{"reasoning_tokens":1e300}}})", true},
        {"number too big for an integer", R"({"choices":[{}],"usage":{"prompt_tokens":123456789012345678901234567890}})", true},
        {"cache hits when no cached tokens", R"({"choices":[{"message":{}}],
            "usage":{"prompt_tokens":10,"prompt_tokens_details":{"cached_tokens":0},"prompt_cache_hit_tokens":4}})", true},
        {"usage and details of other types", R"({"choices":[{"message":null,"finish_reason":7}],
            "usage":{"prompt_tokens":"9","completion_tokens":true,"prompt_tokens_details":[1],"completion_tokens_details":3}})", true},
        {"usage not an object", R"({"choices":[{"message":{"content":["a",{"text":"b"},{"text":1},{"text":"c","x":[{}]}]}}],"usage":[1,2]})", true},
        {"content of other types", R"({"choices":[{"message":{"content":{"text":"no"},"reasoning":"r"}}],"id":5,"model":null})", true},
        {"reasoning_content wins over reasoning", R"({"choices":[{"message":{"reasoning":"b","reasoning_content":"a"}}]})", true},
        {"empty reasoning_content gives reasoning", R"({"choices":[{"message":{"reasoning":"b","reasoning_content":""}}]})", true},
        {"finish reasons", R"({"choices":[{"finish_reason":"function_call"}]})", true},
        {"unknown finish reason", R"({"choices":[{"finish_reason":"eos"},{"finish_reason":"stop"}]})", true},
        {"only the first choice counts", R"({"choices":[{"message":{"content":"one"}},{"message":{"content":"two"}},3,"x"]})", true},
        {"nested tool calls", R"({"choices":[{"finish_reason":"stop","message":{"content":null,"tool_calls":[
            {"id":"call_a","type":"function","function":{"name":"lookup","arguments":"{\"q\":[1,2.50,{\"k\":null}]}"}},
            {"function":{"name":"no id","arguments":null}},
            {"id":"c3","function":{"arguments":{"b":1.0,"a":[true,null,"\u00e9"],"a":2,"n":-0.0}}},
            {"id":"c4","function":{"arguments":12.5e1}},
            {"id":"c5","function":"not an object"},
            {"id":7,"function":{"name":["x"],"arguments":[1,{"z":{}}]}}]}}]})", true},
        {"number forms, dumped as the tree dumps them", R"({"choices":[{"message":{"content":"\u0000\u001f\uFFFF","tool_calls":[
            {"id":"n","function":{"arguments":{"a":-0,"b":1E+2,"c":0.5e-3,"d":-9223372036854775808,"e":-9223372036854775809,
            "f":18446744073709551616,"g":123456789.123456789e-5,"h":[0,-1,10.0]}}}]}}]})", true},
        {"tool calls of other types", R"({"choices":[{"message":{"content":"t","tool_calls":{"id":"x"}}}]})", true},
        {"duplicates where nothing is read", R"({"choices":[{"message":{"content":"a"},"x":1,"x":2}],"object":1,"object":2,
            "usage":{"other":1,"other":2,"prompt_tokens_details":{"k":1,"k":2}}})", true},
        {"deep unknown members", R"({"choices":[{"message":{"content":"a","audio":{"data":[[[[{"a":[]}]]]]}}}],
            "system_fingerprint":{"choices":[{"message":{"content":"no"}}]}})", true},

        // Left to the tree.
        {"duplicate id", R"({"id":"a","id":"b","choices":[{}]})", false},
        {"duplicate choices", R"({"choices":[{"message":{"content":"a"}}],"choices":[{"message":{"content":"b"}}]})", false},
        {"duplicate content", R"({"choices":[{"message":{"content":"a","content":"b"}}]})", false},
        {"duplicate through an escaped name", R"({"choices":[{"message":{"content":"a","\u0063ontent":"b"}}]})", false},
        {"duplicate usage count", R"({"choices":[{}],"usage":{"prompt_tokens":1,"prompt_tokens":2}})", false},
        {"duplicate call id", R"({"choices":[{"message":{"tool_calls":[{"id":"a","id":"b"}]}}]})", false},
        {"duplicate part text", R"({"choices":[{"message":{"content":[{"text":"a","text":"b"}]}}]})", false},
        {"first choice not an object", R"({"choices":[[{"message":{}}]]})", false},
        {"first choice a string", R"({"choices":["x"]})", false},
        {"first choice null", R"({"choices":[null]})", false},
        {"tool call not an object", R"({"choices":[{"message":{"tool_calls":["x"]}}]})", false},
        {"tool call an array", R"({"choices":[{"message":{"tool_calls":[[]]}}]})", false},
        {"no choices: an error", R"({"error":{"message":"bad"}})", false},
        {"empty choices", R"({"choices":[],"id":"a"})", false},
        {"choices not an array", R"({"choices":{"0":{}}})", false},
        {"not an object", R"([{"choices":[{}]}])", false},
        {"a string", R"("choices")", false},
        {"not JSON", R"({"choices":[{}]} x)", false},
        {"truncated", R"({"choices":[{"message":{"content":"a)", false},
        {"invalid UTF-8", "{\"choices\":[{\"message\":{\"content\":\"a\xC3\x28\"}}]}", false},
        {"invalid UTF-8 where nothing is read", "{\"choices\":[{}],\"x\":\"\xFF\"}", false},
        {"lone surrogate", R"({"choices":[{"message":{"content":"\udc00"}}]})", false},
        {"control character", "{\"choices\":[{\"message\":{\"content\":\"a\x01\"}}]}", false},
        {"number overflow", R"({"choices":[{}],"x":1e400})", false},
        {"comment", R"({"choices":[{}] /* c */})", false},
        {"empty", "", false},
        {"byte order mark", "\xEF\xBB\xBF{\"choices\":[{}]}", false},
    };
    // The object the factory returns lasts until this statement ends, so the reference that run
    // holds stays valid through the whole loop.
    run(*detail::makeOpenAIChatCodec(false), cases);
}

// Here a content block says by its type which of its values counts, and the type may come last. In
// {"text":"a","thinking":"t","type":"text"} the reader has met both values before it can choose,
// so it has to hold them until then. Blocks that are not objects, or whose type is unknown or not
// a string, must not stop the reading.
TEST(AnswerScan, MessagesAnswersReadAsTheTreeReadsThem) {
    // An error body is well formed and still left to the tree, whose decode is the one to report
    // it. Wrong types are no reason to decline: content may be an object and usage a number. Tool
    // calls with a null input, or with none, must give the same arguments as the tree.
    const std::vector<Case> cases = {
        {"text, thinking and a tool call", R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-x","content":[
            {"type":"thinking","thinking":"ponder","signature":"s"},{"type":"text","text":"Sure"},
            {"type":"tool_use","id":"toolu_1","name":"lookup","input":{"q":"y","n":[1.5,1e2,18446744073709551615]}}],
            "stop_reason":"tool_use","usage":{"input_tokens":12,"output_tokens":7,"cache_read_input_tokens":100,"cache_creation_input_tokens":5}})", true},
        {"type after the values", R"({"content":[{"text":"a","thinking":"t","type":"text"},{"thinking":"b","text":"x","type":"thinking"},
            {"input":"\u00e9 text","name":"n","type":"tool_use"},{"type":"tool_use","input":null},{"type":"tool_use"},
            {"input":{"b":1,"a":2,"a":3},"type":"tool_use","id":"t"}],"stop_reason":"max_tokens"})", true},
        {"blocks of other types", R"({"content":[1,"x",[{"type":"text","text":"no"}],{"type":"image"},{"type":5,"text":"no"},
            {"type":"text","text":["no"]}],"stop_reason":"refusal","usage":{"input_tokens":"1","output_tokens":2.7}})", true},
        {"usage not an object", R"({"content":{"type":"text"},"usage":7,"stop_reason":"pause_turn"})", true},
        {"no usage", R"({"content":[],"id":"a","model":"m"})", true},
        {"duplicates where nothing is read", R"({"content":[{"type":"text","text":"a","x":1,"x":2}],"role":"a","role":"b"})", true},

        // Left to the tree.
        {"an error", R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})", false},
        {"duplicate type", R"({"type":"message","type":"error"})", false},
        {"duplicate block text", R"({"content":[{"type":"text","text":"a","text":"b"}]})", false},
        {"duplicate usage count", R"({"usage":{"input_tokens":1,"input_tokens":2}})", false},
        {"not an object", R"([])", false},
        {"not JSON", R"({"content":[})", false},
    };
    // The same run as for chat answers, so both formats answer to the same rules: equal results
    // when the text is read, and a plain refusal otherwise.
    run(*detail::makeAnthropicCodec(), cases);
}
