#pragma once
// Server-sent-event streams of a streamed chat: OpenAI chunks ending with
// "data: [DONE]" and Anthropic events ending with message_stop. The writers
// read the LLM client's typed chunks, send a keep-alive comment on a fixed
// ticker, flush after every chunk and every tick, and report one outcome for
// the call's accounting.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "llm/chat_model.h"
#include "llm/types.h"

namespace dv::http {
class Context;
}

namespace dv::ai {

inline constexpr std::string_view kSSEKeepAlive = ": keep-alive\n\n";
inline constexpr std::string_view kSSEDone = "data: [DONE]\n\n";
inline constexpr const char* kStreamEndedEarly = "上游流在完成事件前结束";
// Status of the call log when the client went away mid-stream.
inline constexpr int kStatusClientGone = 499;

// "data: " JSON "\n\n".
void appendSSEData(std::string& out, const nlohmann::json& value);
// "event: " name "\n" "data: " JSON "\n\n".
void appendAnthropicEvent(std::string& out, std::string_view name, const nlohmann::json& value);

// Where the frames go. Each call writes the bytes and flushes them; an empty
// view only asks whether the client is still there. False once it has gone.
using StreamSink = std::function<bool(std::string_view)>;

// A sink over a request's streamed response body.
StreamSink contextSink(http::Context& ctx);

// Sets the status and the four headers of an event stream.
void setEventStreamHeaders(http::Context& ctx, std::string_view requestId);

// The chunks the writers read.
class ChunkSource {
public:
    virtual ~ChunkSource() = default;
    virtual llm::ChunkStream::Poll next(llm::StreamChunk& out, std::chrono::milliseconds wait) = 0;
    // Stops the upstream call.
    virtual void cancel() = 0;
};

std::unique_ptr<ChunkSource> chunkSource(std::unique_ptr<llm::ChunkStream> stream);

struct StreamWriterSettings {
    std::string requestId;  // the chunks' id
    std::string model;      // the model the client asked for
    // Interval of the keep-alive comment; zero takes streamKeepAliveInterval().
    std::chrono::milliseconds keepAlive{0};
    // The client's text of an error chunk (the route's secrets masked);
    // the error's own text when unset.
    std::function<std::string(std::string_view)> clientMessage;
};

// What a stream's end hands to the call accounting.
struct StreamOutcome {
    int status = 200;                // 499 when the client went away
    std::optional<std::string> error;  // none for a successful call
    llm::Usage usage;                // the finish chunk's, zeros without one
    bool finished = false;           // a finish chunk was written
    bool clientGone = false;
};

// The frames of one stream, fed one step at a time: the blocking writers
// below and the server-driven body of a streamed answer both use them.
class StreamFrames {
public:
    virtual ~StreamFrames() = default;
    // The opening chunk or message_start.
    virtual void opening(std::string& out) = 0;
    void keepAlive(std::string& out) { out += kSSEKeepAlive; }
    // One chunk of the upstream stream; error and finish chunks are
    // remembered for the outcome.
    virtual void chunk(const llm::StreamChunk& chunk, std::string& out) = 0;
    // The outcome once the upstream stream has closed or the client has
    // gone; the terminator is appended unless the client has gone.
    virtual StreamOutcome end(bool clientGone, std::string& out) = 0;
};
// Both keep a reference to `settings`.
std::unique_ptr<StreamFrames> openAIFrames(const StreamWriterSettings& settings);
std::unique_ptr<StreamFrames> anthropicFrames(const StreamWriterSettings& settings);

StreamOutcome writeOpenAIStream(ChunkSource& source, const StreamSink& sink, const StreamWriterSettings& settings);
StreamOutcome writeAnthropicStream(ChunkSource& source, const StreamSink& sink, const StreamWriterSettings& settings);

// The keep-alive interval of the gateway's streams: 15 seconds unless set
// (tests and benchmarks shorten it).
std::chrono::milliseconds streamKeepAliveInterval();
void setStreamKeepAliveInterval(std::chrono::milliseconds interval);

}  // namespace dv::ai
