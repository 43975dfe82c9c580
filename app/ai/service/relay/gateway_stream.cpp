/*
 * Turns the typed chunks of a model's stream into server-sent-event bytes, in OpenAI or Anthropic
 * form, and sums the stream up in one outcome. Frames holds what the outcome needs (last error,
 * usage, whether a finish chunk came) and leaves the wire format to its Dialect, which numbers
 * tool calls or content blocks as they appear. runStream drives the steps for a blocking caller:
 * opening once, then chunks and keep-alives, then end. The openAIFrames and anthropicFrames
 * factories hand out the same steps to a caller with its own loop, which must keep that order.
 */
#include "app/ai/service/relay/gateway_stream.h"

#include <atomic>
#include <map>
#include <set>

#include "app/ai/service/relay/gateway_convert.h"
#include "app/ai/service/relay/gateway_json.h"
#include "core/http/context.h"

namespace dv::ai {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using llm::ChunkStream;
using llm::ChunkType;
using llm::StreamChunk;

namespace {

// Atomic because it may be set while other threads start streams. runStream reads it once before
// its loop, so a change leaves streams already running there at their old interval.
std::atomic<int64_t> gKeepAliveMs{15000};

// Wall-clock time for the "created" field; the ticker uses the steady Clock instead, so a system
// time change can't disturb it.
int64_t unixSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Adapts an owned ChunkStream to the ChunkSource interface, so the blocking loop can also read
// from other sources.
class StreamSource final : public ChunkSource {
public:
    explicit StreamSource(std::unique_ptr<ChunkStream> stream) : stream_(std::move(stream)) {}
    ChunkStream::Poll next(StreamChunk& out, std::chrono::milliseconds wait) override {
        return stream_->next(out, wait);
    }
    void cancel() override { stream_->cancel(); }

private:
    std::unique_ptr<ChunkStream> stream_;
};

// The frames of one stream in one dialect, and the outcome table at its end.
template <class Dialect>
class Frames final : public StreamFrames {
public:
    explicit Frames(const StreamWriterSettings& settings) : settings_(settings), dialect_(settings) {}

    void opening(std::string& out) override { dialect_.opening(out); }

    void chunk(const StreamChunk& c, std::string& out) override {
        switch (c.type) {
            // Two texts come from one error: the raw one is kept for the outcome, the one passed
            // through clientMessage goes to the client. The client's text is built before err is
            // moved away. An error doesn't end the stream here; reading goes on until the source
            // closes, and a later error replaces this one.
            case ChunkType::Error: {
                std::string err = c.error ? c.error->what() : "upstream stream error";
                std::string message = settings_.clientMessage ? settings_.clientMessage(err) : err;
                lastError_ = std::move(err);
                dialect_.error(out, message);
                break;
            }
            case ChunkType::Finish:
                usage_ = c.usage;
                finished_ = true;
                dialect_.finish(out, c);
                break;
            default: dialect_.chunk(out, c); break;
        }
    }

    // With the client still there, a close after a finish chunk gives status 200 and no error, a
    // close after an error chunk gives 200 with that error, and a close after neither gives
    // kStreamEndedEarly. When the client has gone the status is 499 and the early-end text is not
    // used, since the upstream was not at fault; an error chunk seen before that is still
    // reported.
    StreamOutcome end(bool clientGone, std::string& out) override {
        StreamOutcome outcome;
        outcome.finished = finished_;
        outcome.clientGone = clientGone;
        outcome.error = lastError_;
        if (!finished_ && !lastError_ && !clientGone) outcome.error = kStreamEndedEarly;
        if (clientGone) outcome.status = kStatusClientGone;
        else dialect_.closing(out);
        outcome.usage = finished_ ? usage_ : llm::Usage{};
        return outcome;
    }

private:
    // Held by reference here and in the dialect, so the settings must outlive this object.
    const StreamWriterSettings& settings_;
    Dialect dialect_;
    std::optional<std::string> lastError_;
    llm::Usage usage_;
    bool finished_ = false;
};

// The blocking loop: a ticker that keeps its phase whatever flows in
// between, one flush per chunk or tick.
StreamOutcome runStream(ChunkSource& source, const StreamSink& sink, const StreamWriterSettings& settings,
                        StreamFrames& frames) {
    std::string buf;
    frames.opening(buf);
    // A client lost this early costs no chunk read: the upstream is cancelled and end(true)
    // reports 499 without appending a terminator.
    if (!sink(buf)) {
        source.cancel();
        buf.clear();
        return frames.end(true, buf);
    }

    // The interval must be positive, because the catch-up loops below add it until they pass the
    // current time and would never end on zero.
    auto interval = settings.keepAlive.count() > 0 ? settings.keepAlive : streamKeepAliveInterval();
    auto nextTick = Clock::now() + interval;
    bool clientGone = false;
    StreamChunk chunk;
    while (true) {
        auto now = Clock::now();
        // The cast drops fractions of a millisecond: with 0.6 ms left the wait is 0, so next may
        // time out just before the tick is due. The check after a timeout handles that by going
        // round again.
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - now);
        // An overdue tick gives a negative wait; zero still lets a chunk that is already queued be
        // picked up.
        if (wait.count() < 0) wait = std::chrono::milliseconds(0);
        auto poll = source.next(chunk, wait);
        if (poll == ChunkStream::Poll::Closed) break;
        buf.clear();
        if (poll == ChunkStream::Poll::Timeout) {
            // Read again because next may have blocked for the whole wait.
            now = Clock::now();
            if (now < nextTick) continue;  // woke early: no tick yet
            // Ticks missed while a slow write held the loop are dropped.
            while (nextTick <= now) nextTick += interval;
            // With a 15 s interval, a tick due at 30 s but noticed at 62 s moves nextTick through
            // 45 and 60 to 75 s, and one comment is sent.
            frames.keepAlive(buf);
        } else {
            // A tick that fell due while chunks kept coming goes out first:
            // it keeps its rhythm whether or not chunks flow.
            if (now = Clock::now(); now >= nextTick) {
                while (nextTick <= now) nextTick += interval;
                frames.keepAlive(buf);
            }
            // Appended behind a due keep-alive in the same buffer, so both leave in one flush.
            frames.chunk(chunk, buf);
        }
        // A chunk type the dialect ignores leaves buf empty, and the call then only asks whether
        // the client is still there.
        if (!sink(buf)) {
            clientGone = true;
            source.cancel();
            break;
        }
    }

    buf.clear();
    StreamOutcome outcome = frames.end(clientGone, buf);
    if (!clientGone) sink(buf);  // a failure here changes nothing
    // Runs on every path out of the loop, so after a lost client it is the second call: a source's
    // cancel must accept being repeated and being called after the stream has closed.
    source.cancel();
    return outcome;
}

// Writes each step as a chat.completion.chunk with a single choice, except errors and the
// terminator. Tool calls are numbered in order of first appearance by their id: ids a, b, then a
// again give indexes 0, 1, 0.
class OpenAIDialect {
public:
    explicit OpenAIDialect(const StreamWriterSettings& s) : s_(s) {}

    // Announces the role with empty content, so later deltas need to carry only what is new.
    void opening(std::string& out) { write(out, {{"role", "assistant"}, {"content", ""}}, nullptr, nullptr); }

    void chunk(std::string& out, const StreamChunk& c) {
        switch (c.type) {
            case ChunkType::Text: write(out, {{"content", c.text}}, nullptr, nullptr); break;
            case ChunkType::Reasoning: write(out, {{"reasoning_content", c.text}}, nullptr, nullptr); break;
            case ChunkType::ToolCallStreamingStart: {
                auto it = indexes_.find(c.toolCallId);
                int index = it != indexes_.end() ? it->second : (indexes_[c.toolCallId] = next_++);
                firstAppearance(out, index, c);
                break;
            }
            // Carries only the index and the next piece of arguments; the id and name went out
            // with the call's first appearance.
            case ChunkType::ToolCallDelta: {
                auto it = indexes_.find(c.toolCallId);
                int index = it != indexes_.end() ? it->second : 0;
                json call = {{"index", index}, {"function", {{"arguments", c.toolInput}}}};
                write(out, {{"tool_calls", json::array({call})}}, nullptr, nullptr);
                break;
            }
            case ChunkType::ToolCall: {
                // The complete call repeats arguments already streamed under this id, so sending
                // it would make a client append them twice. Only an id not seen before is written
                // whole.
                if (indexes_.count(c.toolCallId)) break;
                int index = indexes_[c.toolCallId] = next_++;
                firstAppearance(out, index, c);
                break;
            }
            default: break;
        }
    }

    void error(std::string& out, const std::string& message) {
        // An error is a bare object with no id or choices, unlike the chunks around it.
        appendSSEData(out, {{"error", {{"message", message}, {"type", "api_error"}}}});
    }

    void finish(std::string& out, const StreamChunk& c) {
        // The finish reason and the usage share one last chunk. Its delta is an explicit empty
        // object, as a default json value would be written as null.
        json reason = openAIFinishReason(c.finishReason);
        json usage = openAIUsage(c.usage);
        write(out, json::object(), &reason, &usage);
    }

    void closing(std::string& out) { out += kSSEDone; }

private:
    void firstAppearance(std::string& out, int index, const StreamChunk& c) {
        json call = {{"index", index},
                     {"id", c.toolCallId},
                     {"type", "function"},
                     {"function", {{"name", c.toolName}, {"arguments", c.toolInput}}}};
        write(out, {{"tool_calls", json::array({call})}}, nullptr, nullptr);
    }

    // writeOpenAIChunk
    void write(std::string& out, json delta, const json* finishReason, const json* usage) {
        // Without a reason the finish_reason key is still written, as null; usage, in contrast, is
        // left out until the finish chunk.
        json choice = {{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finishReason ? *finishReason : json()}};
        // The id stays the same for the whole stream, while created is taken afresh for each chunk
        // and may advance.
        json chunk = {{"id", s_.requestId},
                      {"object", "chat.completion.chunk"},
                      {"created", unixSeconds()},
                      {"model", s_.model},
                      {"choices", json::array({std::move(choice)})}};
        if (usage) chunk["usage"] = *usage;
        appendSSEData(out, chunk);
    }

    const StreamWriterSettings& s_;
    std::map<std::string, int> indexes_;
    int next_ = 0;
};

// Writes the answer as numbered content blocks: one block for all text and one for each tool call
// id, numbered from the shared next_. Text, tool a, then more text gives block 0, block 1, and
// block 0 again. Blocks stay open until the finish chunk, which closes those listed in opened_.
class AnthropicDialect {
public:
    explicit AnthropicDialect(const StreamWriterSettings& s) : s_(s) {}

    void opening(std::string& out) {
        // Usage starts from an empty Usage because the real counts are known only at the finish
        // chunk, whose message_delta carries them.
        json message = {{"id", responseID("", "msg")},
                        {"type", "message"},
                        {"role", "assistant"},
                        {"model", s_.model},
                        {"content", json::array()},
                        {"stop_reason", nullptr},
                        {"stop_sequence", nullptr},
                        {"usage", anthropicUsage(llm::Usage{})}};
        appendAnthropicEvent(out, "message_start", {{"type", "message_start"}, {"message", std::move(message)}});
    }

    void chunk(std::string& out, const StreamChunk& c) {
        switch (c.type) {
            case ChunkType::Text:
                // The block is opened by the first text chunk, so an answer made only of tool
                // calls has no text block.
                if (!textOpen_) {
                    textOpen_ = true;
                    textIndex_ = next_++;
                    opened_.push_back(textIndex_);
                    appendAnthropicEvent(out, "content_block_start",
                                         {{"type", "content_block_start"},
                                          {"index", textIndex_},
                                          {"content_block", {{"type", "text"}, {"text", ""}}}});
                }
                appendAnthropicEvent(out, "content_block_delta",
                                     {{"type", "content_block_delta"},
                                      {"index", textIndex_},
                                      {"delta", {{"type", "text_delta"}, {"text", c.text}}}});
                break;
            case ChunkType::ToolCall:
                // A known id has already had its block opened and its input streamed, so the
                // complete call adds nothing.
                if (tools_.count(c.toolCallId)) break;
                openTool(out, c);
                // The block starts with an empty input object and the arguments follow as a
                // partial_json delta; a call without arguments gets no delta.
                if (!c.toolInput.empty()) inputDelta(out, tools_[c.toolCallId], c.toolInput);
                break;
            case ChunkType::ToolCallStreamingStart:
                // A repeated start for a known id opens no second block, but any input it brings
                // is still sent to the existing one.
                if (!tools_.count(c.toolCallId)) openTool(out, c);
                if (!c.toolInput.empty()) inputDelta(out, tools_[c.toolCallId], c.toolInput);
                break;
            case ChunkType::ToolCallDelta: {
                auto it = tools_.find(c.toolCallId);
                inputDelta(out, it != tools_.end() ? it->second : 0, c.toolInput);
                break;
            }
            default: break;  // reasoning has no place in these events
        }
    }

    void error(std::string& out, const std::string& message) {
        appendAnthropicEvent(out, "error", {{"type", "error"}, {"error", {{"type", "api_error"}, {"message", message}}}});
    }

    void finish(std::string& out, const StreamChunk& c) {
        // Stops go out in opening order and before message_delta, so the blocks are closed by the
        // time the stop reason arrives.
        for (int index : opened_)
            appendAnthropicEvent(out, "content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
        appendAnthropicEvent(out, "message_delta",
                             {{"type", "message_delta"},
                              {"delta", {{"stop_reason", anthropicStopReason(c.finishReason)}, {"stop_sequence", nullptr}}},
                              {"usage", anthropicUsage(c.usage)}});
    }

    void closing(std::string& out) { appendAnthropicEvent(out, "message_stop", {{"type", "message_stop"}}); }

private:
    void openTool(std::string& out, const StreamChunk& c) {
        int index = next_++;
        tools_[c.toolCallId] = index;
        opened_.push_back(index);
        appendAnthropicEvent(out, "content_block_start",
                             {{"type", "content_block_start"},
                              {"index", index},
                              {"content_block",
                               {{"type", "tool_use"}, {"id", c.toolCallId}, {"name", c.toolName}, {"input", json::object()}}}});
    }

    void inputDelta(std::string& out, int index, const std::string& piece) {
        appendAnthropicEvent(out, "content_block_delta",
                             {{"type", "content_block_delta"},
                              {"index", index},
                              {"delta", {{"type", "input_json_delta"}, {"partial_json", piece}}}});
    }

    const StreamWriterSettings& s_;
    std::vector<int> opened_;  // in the order they were opened
    bool textOpen_ = false;
    // Meaningful only once textOpen_ is set.
    int textIndex_ = 0;
    std::map<std::string, int> tools_;
    int next_ = 0;
};

}  // namespace

// Appends rather than replaces, so several frames can gather in one buffer; the blank line ends
// the event.
void appendSSEData(std::string& out, const json& value) {
    out += "data: ";
    appendMarshalJson(out, value);
    out += "\n\n";
}

// The name is written as it stands, so it must not contain a line break, which would end the field
// early.
void appendAnthropicEvent(std::string& out, std::string_view name, const json& value) {
    out += "event: ";
    out += name;
    out += "\ndata: ";
    appendMarshalJson(out, value);
    out += "\n\n";
}

// The sink captures the context by reference and must not be used after the request's context is
// gone.
StreamSink contextSink(http::Context& ctx) {
    return [&ctx](std::string_view bytes) { return bytes.empty() ? !ctx.clientGone() : ctx.write(bytes); };
}

// Call before the first body bytes are written, as status and headers precede the body.
void setEventStreamHeaders(http::Context& ctx, std::string_view requestId) {
    ctx.status(200);
    ctx.setHeader("Content-Type", "text/event-stream; charset=utf-8");
    ctx.setHeader("Cache-Control", "no-cache");
    ctx.setHeader("Connection", "keep-alive");
    ctx.setHeader("X-AI-Gateway-Request-ID", requestId);
}

std::unique_ptr<ChunkSource> chunkSource(std::unique_ptr<ChunkStream> stream) {
    return std::make_unique<StreamSource>(std::move(stream));
}

std::unique_ptr<StreamFrames> openAIFrames(const StreamWriterSettings& settings) {
    return std::make_unique<Frames<OpenAIDialect>>(settings);
}

std::unique_ptr<StreamFrames> anthropicFrames(const StreamWriterSettings& settings) {
    return std::make_unique<Frames<AnthropicDialect>>(settings);
}

// Blocks the calling thread until the source closes or the client leaves; the frames live only for
// this call.
StreamOutcome writeOpenAIStream(ChunkSource& source, const StreamSink& sink, const StreamWriterSettings& settings) {
    Frames<OpenAIDialect> frames(settings);
    return runStream(source, sink, settings, frames);
}

StreamOutcome writeAnthropicStream(ChunkSource& source, const StreamSink& sink, const StreamWriterSettings& settings) {
    Frames<AnthropicDialect> frames(settings);
    return runStream(source, sink, settings, frames);
}

std::chrono::milliseconds streamKeepAliveInterval() { return std::chrono::milliseconds(gKeepAliveMs.load()); }

void setStreamKeepAliveInterval(std::chrono::milliseconds interval) {
    // Zero or a negative value restores 15 seconds, which keeps the stored interval positive as
    // the tick loops require.
    gKeepAliveMs.store(interval.count() > 0 ? interval.count() : 15000);
}

}  // namespace dv::ai
