// The stream writers on scripted chunks: exact frames, tool and block
// indexes, the keep-alive ticker and the outcome of every kind of end.
#include <gtest/gtest.h>

#include <thread>

#include "app/ai/service/relay/gateway_json.h"
#include "app/ai/service/relay/gateway_stream.h"
#include "llm/chat_model.h"
#include "stream_support.h"
#include "support/fake_upstream.h"

using namespace dv;
using namespace dv::test;
using namespace std::chrono_literals;
using llm::ChunkType;
using nlohmann::json;

namespace {

// Stands in for the client connection: it keeps what the writer sends, counts the writes and can
// hang up at a chosen one.
struct Capture {
    std::string bytes;
    int writes = 0;
    int failAt = -1;  // the write (from 0) that finds the client gone
    // The returned sink points back to this object, which must outlive it. With failAt 2, writes 0
    // and 1 are stored and the third returns false. A refused write is neither stored nor counted,
    // so later ones are refused too.
    ai::StreamSink sink() {
        return [this](std::string_view b) {
            if (failAt >= 0 && writes >= failAt) return false;
            ++writes;
            bytes.append(b);
            return true;
        };
    }
};

ai::StreamWriterSettings settings() {
    ai::StreamWriterSettings s;
    s.requestId = "req-1";
    s.model = "gw-model";
    // Far longer than any scripted stream, so no keep-alive lands in the byte comparisons; the
    // keep-alive tests set a short one.
    s.keepAlive = 60s;
    return s;
}

// Builds the expected frame by hand, with the keys in sorted order and created as 0, the way
// stable() leaves it. The tail sits between delta and index because finish_reason sorts there.
std::string chunkFrame(const std::string& delta, const std::string& tail = R"("finish_reason":null)") {
    return R"(data: {"choices":[{"delta":)" + delta + "," + tail +
           R"(,"index":0}],"created":0,"id":"req-1","model":"gw-model","object":"chat.completion.chunk"})" + "\n\n";
}

}  // namespace

TEST(StreamFrames, CompactSortedAndEscapedLikeTheWire) {
    std::string out;
    ai::appendSSEData(out, {{"z", 1}, {"a", "<b>&\u2028"}, {"m", {{"y", nullptr}, {"b", 2.5}}}, {"k", json::array({true})}});
    EXPECT_EQ(out, "data: {\"a\":\"\\u003cb\\u003e\\u0026\\u2028\",\"k\":[true],\"m\":{\"b\":2.5,\"y\":null},\"z\":1}\n\n");
    out.clear();
    // The byte 0xff is not valid UTF-8 and must become the replacement character instead of making
    // the serializer throw.
    ai::appendAnthropicEvent(out, "ping", {{"type", "ping"}, {"text", std::string("a\xff\n\"\\")}});
    EXPECT_EQ(out, "event: ping\ndata: {\"text\":\"a\\ufffd\\n\\\"\\\\\",\"type\":\"ping\"}\n\n");
    std::string raw;
    // This input is JSON text, not a parsed value: 1.50 and 1e5 must keep their spelling, and
    // whitespace goes only outside strings, so "x y" keeps its space.
    ai::appendCompactJson(raw, " { \"b\" : [ 1.50 , 1e5 ] , \"s\" : \"x y<\\\"&\" } ");
    EXPECT_EQ(raw, R"({"b":[1.50,1e5],"s":"x y\u003c\"\u0026"})");
}

// Call a gets index 0, b gets 1 and c gets 2. A later delta for a goes back to index 0 although b
// has opened since, and text in between takes no index.
TEST(StreamOpenAI, ToolCallIndexesFollowFirstAppearance) {
    ScriptedSource src;
    src.add(toolChunk(ChunkType::ToolCallStreamingStart, "a", "f", ""))
        .add(toolChunk(ChunkType::ToolCallDelta, "a", "", "{\"x\":"))
        .add(textChunk("mid"))
        .add(toolChunk(ChunkType::ToolCallStreamingStart, "b", "g", "{}"))
        .add(toolChunk(ChunkType::ToolCallDelta, "a", "", "1}"))
        .add(toolChunk(ChunkType::ToolCall, "a", "f", "{\"x\":1}"))  // known: nothing
        .add(toolChunk(ChunkType::ToolCall, "c", "h", "{\"y\":2}"))  // whole: next index
        .add(toolChunk(ChunkType::ToolCallDelta, "zz", "", "?"))     // unknown: index 0
        .add(textChunk("think", ChunkType::Reasoning))
        .add(finishChunk("tool-calls", {10, 5, 0, 2, 3, 0}));
    // The opening frame, ten chunks and the terminator make the 12 writes checked below, while the
    // expected text has only 11 frames: the repeated call a adds a write without bytes.
    Capture cap;
    auto outcome = ai::writeOpenAIStream(src, cap.sink(), settings());
    // The prompt count of 13 is the 10 input tokens plus 3 cached ones, and with 5 output tokens
    // the total is 18. The finish reason tool-calls is written with an underscore.
    std::string want = chunkFrame(R"({"content":"","role":"assistant"})") +
                       chunkFrame(R"({"tool_calls":[{"function":{"arguments":"","name":"f"},"id":"a","index":0,"type":"function"}]})") +
                       chunkFrame(R"({"tool_calls":[{"function":{"arguments":"{\"x\":"},"index":0}]})") +
                       chunkFrame(R"({"content":"mid"})") +
                       chunkFrame(R"({"tool_calls":[{"function":{"arguments":"{}","name":"g"},"id":"b","index":1,"type":"function"}]})") +
                       chunkFrame(R"({"tool_calls":[{"function":{"arguments":"1}"},"index":0}]})") +
                       chunkFrame(R"({"tool_calls":[{"function":{"arguments":"{\"y\":2}","name":"h"},"id":"c","index":2,"type":"function"}]})") +
                       chunkFrame(R"({"tool_calls":[{"function":{"arguments":"?"},"index":0}]})") +
                       chunkFrame(R"({"reasoning_content":"think"})") +
                       R"(data: {"choices":[{"delta":{},"finish_reason":"tool_calls","index":0}],"created":0,"id":"req-1","model":"gw-model","object":"chat.completion.chunk","usage":{"completion_tokens":5,"completion_tokens_details":{"reasoning_tokens":2},"prompt_tokens":13,"prompt_tokens_details":{"cached_tokens":3},"total_tokens":18}})"
                       "\n\n"
                       "data: [DONE]\n\n";
    EXPECT_EQ(stable(cap.bytes), want);
    // One flush per chunk (the known complete call flushes nothing new).
    EXPECT_EQ(cap.writes, 12);
    EXPECT_TRUE(outcome.finished);
    EXPECT_FALSE(outcome.error);
    // Accounting gets the input count as the model gave it, without the cached tokens that the
    // client's frame adds.
    EXPECT_EQ(outcome.usage.inputTokens, 10);
}

// Text and tool calls share one run of block indexes, and blocks stay open until the finish. Text
// that comes after a tool call therefore goes on in its old block, and the stops follow together
// in index order.
TEST(StreamAnthropic, BlockIndexesInOrderOfOpening) {
    struct Case {
        const char* name;
        std::vector<llm::StreamChunk> chunks;
        std::vector<std::string> events;  // "name index" for block events
    };
    auto text = textChunk("hi");
    auto start = toolChunk(ChunkType::ToolCallStreamingStart, "t1", "f", "");
    auto delta = toolChunk(ChunkType::ToolCallDelta, "t1", "", "{}");
    auto whole = toolChunk(ChunkType::ToolCall, "t1", "f", "{}");
    auto fin = finishChunk("tool-calls");
    // In the first case the reasoning chunk and the repeated whole call produce no event, and the
    // second text returns to block 0. In the second case the call was never announced, so the
    // whole chunk opens block 0 itself and sends its input as one delta.
    const Case cases[] = {
        {"text then tool", {text, textChunk("r", ChunkType::Reasoning), start, delta, whole, text, fin},
         {"message_start", "content_block_start 0", "content_block_delta 0", "content_block_start 1",
          "content_block_delta 1", "content_block_delta 0", "content_block_stop 0", "content_block_stop 1",
          "message_delta", "message_stop"}},
        {"tool then text", {whole, text, fin},
         {"message_start", "content_block_start 0", "content_block_delta 0", "content_block_start 1",
          "content_block_delta 1", "content_block_stop 0", "content_block_stop 1", "message_delta", "message_stop"}},
        {"empty delta still written, empty start input not",
         {start, toolChunk(ChunkType::ToolCallDelta, "t1", "", ""), fin},
         {"message_start", "content_block_start 0", "content_block_delta 0", "content_block_stop 0", "message_delta",
          "message_stop"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSource src;
        for (const auto& ch : c.chunks) src.add(ch);
        Capture cap;
        ai::writeAnthropicStream(src, cap.sink(), settings());
        std::vector<std::string> got;
        std::istringstream in(cap.bytes);
        std::string line, event;
        while (std::getline(in, line)) {
            // The event name is remembered until its data line, where it must equal the type
            // inside the JSON. The offsets 7 and 6 are the lengths of the two prefixes.
            if (line.rfind("event: ", 0) == 0) event = line.substr(7);
            if (line.rfind("data: ", 0) != 0) continue;
            json d = json::parse(line.substr(6));
            EXPECT_EQ(d["type"], event);
            // Block events are recorded with their index, such as "content_block_delta 1", and the
            // message events by name alone.
            got.push_back(d.contains("index") ? event + " " + std::to_string(d["index"].get<int>()) : event);
        }
        EXPECT_EQ(got, c.events);
    }
}

// An error chunk in mid-stream becomes an error event but does not end the message: both open
// blocks are still stopped, and the finish and the terminator follow.
TEST(StreamAnthropic, FramesByteForByte) {
    ScriptedSource src;
    src.add(textChunk("a<b")).add(toolChunk(ChunkType::ToolCall, "t", "f", R"({"q":1})")).add(errorChunk("boom"))
        .add(finishChunk("length", {7, 3, 10, 0, 2, 1}));
    Capture cap;
    auto outcome = ai::writeAnthropicStream(src, cap.sink(), settings());
    // The reason length turns into max_tokens. Unlike the OpenAI frame, this dialect reports input
    // 7, cache reads 2 and cache creation 1 side by side and does not add them up. The opening
    // message carries zeros, as usage is known only at the finish.
    const std::string want =
        "event: message_start\ndata: {\"message\":{\"content\":[],\"id\":\"msg-0\",\"model\":\"gw-model\",\"role\":\"assistant\","
        "\"stop_reason\":null,\"stop_sequence\":null,\"type\":\"message\",\"usage\":{\"cache_creation_input_tokens\":0,"
        "\"cache_read_input_tokens\":0,\"input_tokens\":0,\"output_tokens\":0}},\"type\":\"message_start\"}\n\n"
        "event: content_block_start\ndata: {\"content_block\":{\"text\":\"\",\"type\":\"text\"},\"index\":0,\"type\":\"content_block_start\"}\n\n"
        "event: content_block_delta\ndata: {\"delta\":{\"text\":\"a\\u003cb\",\"type\":\"text_delta\"},\"index\":0,\"type\":\"content_block_delta\"}\n\n"
        "event: content_block_start\ndata: {\"content_block\":{\"id\":\"t\",\"input\":{},\"name\":\"f\",\"type\":\"tool_use\"},\"index\":1,\"type\":\"content_block_start\"}\n\n"
        "event: content_block_delta\ndata: {\"delta\":{\"partial_json\":\"{\\\"q\\\":1}\",\"type\":\"input_json_delta\"},\"index\":1,\"type\":\"content_block_delta\"}\n\n"
        "event: error\ndata: {\"error\":{\"message\":\"boom\",\"type\":\"api_error\"},\"type\":\"error\"}\n\n"
        "event: content_block_stop\ndata: {\"index\":0,\"type\":\"content_block_stop\"}\n\n"
        "event: content_block_stop\ndata: {\"index\":1,\"type\":\"content_block_stop\"}\n\n"
        "event: message_delta\ndata: {\"delta\":{\"stop_reason\":\"max_tokens\",\"stop_sequence\":null},\"type\":\"message_delta\","
        "\"usage\":{\"cache_creation_input_tokens\":1,\"cache_read_input_tokens\":2,\"input_tokens\":7,\"output_tokens\":3}}\n\n"
        "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
    EXPECT_EQ(stable(cap.bytes), want);
    // The finish that came after the error does not clear it from the outcome.
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(*outcome.error, "boom");
}

// Every end of a stream and what it hands to accounting.
TEST(StreamOutcome, EveryEndReportsOnce) {
    // A row holds the chunks, the write at which the client leaves, and what the outcome must then
    // say.
    struct Case {
        const char* name;
        std::vector<llm::StreamChunk> chunks;
        int failAt;  // write that fails, -1 none
        int status;
        const char* error;  // nullptr: none
        // Usage arrives with the finish chunk, so this is 0 in the rows where the writer never
        // gets to one.
        int64_t input;
        bool done;  // terminator written
    };
    // The last error chunk wins, and the early-end message is used only when no error came before
    // it. Write 0 is the opening frame, so failAt 3 lets the opening, e1 and the finish through
    // and fails on "b": the outcome then keeps both the error e1 and the 4 input tokens. A client
    // gone always gives 499, while an upstream error leaves the status at 200.
    const Case cases[] = {
        {"finished", {textChunk("a"), finishChunk("stop", {4, 1, 5})}, -1, 200, nullptr, 4, true},
        {"finished after an error chunk", {errorChunk("e1"), errorChunk("e2"), finishChunk("stop", {4, 1, 5})}, -1, 200, "e2", 4, true},
        {"ended without finish", {textChunk("a")}, -1, 200, ai::kStreamEndedEarly, 0, true},
        {"ended without finish after an error chunk", {errorChunk("e1")}, -1, 200, "e1", 0, true},
        {"client gone before the opening chunk", {textChunk("a"), finishChunk("stop", {4, 1, 5})}, 0, 499, nullptr, 0, false},
        {"client gone after an error and a finish", {errorChunk("e1"), finishChunk("stop", {4, 1, 5}), textChunk("b")}, 3, 499, "e1", 4, false},
        {"client gone mid-text", {textChunk("a"), textChunk("b")}, 2, 499, nullptr, 0, false},
    };
    for (bool anthropic : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (anthropic ? " (anthropic)" : " (openai)"));
            ScriptedSource src;
            for (const auto& ch : c.chunks) src.add(ch);
            Capture cap;
            cap.failAt = c.failAt;
            auto o = anthropic ? ai::writeAnthropicStream(src, cap.sink(), settings())
                               : ai::writeOpenAIStream(src, cap.sink(), settings());
            EXPECT_EQ(o.status, c.status);
            if (c.error) {
                ASSERT_TRUE(o.error);
                EXPECT_EQ(*o.error, c.error);
            } else {
                EXPECT_FALSE(o.error);
            }
            EXPECT_EQ(o.usage.inputTokens, c.input);
            // Holds because the rows with a failAt have enough chunks to reach that write.
            EXPECT_EQ(o.clientGone, c.failAt >= 0);
            std::string tail = anthropic ? "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n" : "data: [DONE]\n\n";
            // Streams that end on the upstream's side get the terminator even after an error or
            // without a finish; a client that left gets none.
            EXPECT_EQ(cap.bytes.size() >= tail.size() && cap.bytes.ends_with(tail), c.done);
            // The writer cancels its source on a normal end as well, so no path leaves an upstream
            // call running.
            EXPECT_TRUE(src.cancelled);
            if (c.failAt == 0) {
                EXPECT_EQ(cap.bytes, "");
            }
        }
    }
}

// The text for the client goes through clientMessage, while the outcome is filled separately.
TEST(StreamOpenAI, ErrorFramesShowTheMaskedText) {
    ScriptedSource src;
    src.add(errorChunk("upstream said key sk-secret is bad"));
    Capture cap;
    auto s = settings();
    s.clientMessage = [](std::string_view e) {
        std::string t(e);
        // The 9 is the length of sk-secret. The scripted error must contain it, because replace()
        // throws when find() returns npos.
        return t.replace(t.find("sk-secret"), 9, "********");
    };
    auto o = ai::writeOpenAIStream(src, cap.sink(), s);
    EXPECT_NE(cap.bytes.find("data: {\"error\":{\"message\":\"upstream said key ******** is bad\",\"type\":\"api_error\"}}\n\n"),
              std::string::npos);
    EXPECT_EQ(cap.bytes.find("sk-secret"), std::string::npos);
    ASSERT_TRUE(o.error);  // the log keeps the error itself; accounting masks it
}

// A chunk must not restart the ticker. The text at 500 ms falls between the ticks at 400 and 600;
// a restarted timer would tick next at 700.
TEST(StreamKeepAlive, TicksKeepTheirPhaseBetweenChunks) {
    ScriptedSource src;
    src.add(textChunk("one"), 500ms).add(finishChunk("stop"), 900ms);
    // Leaves 100 ms between the finish chunk and the close, so the last tick that can fall due is
    // the one at 1000 ms, the fifth.
    src.closeAt = 1000ms;
    Capture cap;
    auto s = settings();
    s.keepAlive = 200ms;  // ticks at 200, 400 | 600, 800
    ai::writeOpenAIStream(src, cap.sink(), s);
    auto count = [](std::string_view text) {
        size_t n = 0;
        for (size_t p = text.find(ai::kSSEKeepAlive); p != std::string_view::npos; p = text.find(ai::kSSEKeepAlive, p + 1)) ++n;
        return n;
    };
    auto one = cap.bytes.find("\"content\":\"one\"");
    auto fin = cap.bytes.find("\"finish_reason\":\"stop\"");
    ASSERT_NE(one, std::string::npos);
    ASSERT_NE(fin, std::string::npos);
    std::string_view all(cap.bytes);
    // Two ticks are due in each stretch, but one is enough here, so a delayed thread does not fail
    // the test.
    EXPECT_GE(count(all.substr(0, one)), 1u);
    EXPECT_GE(count(all.substr(one, fin - one)), 1u);
    // The bound covers 200, 400, 600, 800 and 1000 ms; more would mean extra ticks.
    EXPECT_LE(count(all), 5u);
    EXPECT_TRUE(cap.bytes.ends_with("data: [DONE]\n\n"));
}

// A writer that ticks only when a read times out would send no keep-alive here, since reads find a
// chunk ready until the queue is empty.
TEST(StreamKeepAlive, TicksAlsoWhileChunksKeepComing) {
    ScriptedSource src;
    // Every chunk is queued from the start and each write takes 20 ms, so a
    // chunk is always waiting when a tick falls due.
    for (int i = 0; i < 50; ++i) src.add(textChunk("t"), 0ms);
    src.add(finishChunk("stop"), 0ms);
    src.closeAt = 0ms;
    Capture cap;
    auto inner = cap.sink();
    auto s = settings();
    s.keepAlive = 200ms;  // due at 200, 400, 600, 800, 1000 during the (at least) 1 s of writes
    const auto start = std::chrono::steady_clock::now();
    // The opening frame, 50 texts, the finish and the terminator are 53 writes, so at 20 ms each
    // the stream takes at least 1060 ms.
    ai::writeOpenAIStream(src, [&](std::string_view b) {
        std::this_thread::sleep_for(20ms);
        return inner(b);
    }, s);
    // A loaded machine stretches the writes, and more ticks fall due in them.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    size_t n = 0;
    for (size_t p = cap.bytes.find(ai::kSSEKeepAlive); p != std::string::npos; p = cap.bytes.find(ai::kSSEKeepAlive, p + 1)) ++n;
    // Five ticks are due in the shortest run; asking for three leaves room for late ones.
    EXPECT_GE(n, 3u);
    // Dividing the durations gives the whole periods that passed: 1100 ms allows 5 ticks. The
    // limit follows the measured time, so a slow run may have more, but never a burst that makes
    // up for missed ticks beyond it.
    EXPECT_LE(n, static_cast<size_t>(took / 200ms)) << "in " << took.count() << " ms";
}
