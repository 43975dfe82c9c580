#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <exception>
#include <memory>
#include <string>

#include "llm/context.h"
#include "llm/http_client.h"
#include "llm/types.h"

// The multi-provider chat client. Typical use:
//
//   auto http = std::make_shared<HttpClient>(gatewayHttpClientOptions(timeoutMs, proxy));
//   ChatModel model(providerModelConfig(protocol, baseURL, upstreamModel, key, http));
//   GenerateResult whole = model.generate(ctx, params);
//
//   auto stream = model.stream(ctx, params);      // throws if it cannot open
//   StreamChunk chunk;
//   while (stream->next(chunk, 15s) != ChunkStream::Poll::Closed) { ... }

namespace dv::llm {

struct ModelConfig {
    ProviderKind kind = ProviderKind::OpenAICompatible;
    std::string model;
    std::string apiKey;
    std::string baseURL;     // the kind's path is appended to it
    std::string providerId;  // OpenAI-compatible kind only; informative
    std::shared_ptr<const HttpClient> http;  // a default client when empty
};

// The chunks of one streamed answer, read by the process's transfer loops
// (no thread of the stream's own). Destroying the stream cancels the
// upstream call.
class ChunkStream {
public:
    enum class Poll { Chunk, Timeout, Closed };

    ~ChunkStream();
    ChunkStream(const ChunkStream&) = delete;
    ChunkStream& operator=(const ChunkStream&) = delete;

    // Waits at most `wait` for the next chunk. Closed: the upstream stream has
    // ended (or was cancelled) and every chunk has been taken.
    Poll next(StreamChunk& out, std::chrono::milliseconds wait);
    // Waits for the next chunk; false once the stream is closed.
    bool next(StreamChunk& out);
    // Takes a chunk if one is waiting, without blocking.
    Poll tryNext(StreamChunk& out);
    // Whether the upstream has answered yet, for a stream from
    // ChatModel::open. Failed: it answered with an error status or not at
    // all; `error` (when given) receives what ChatModel::stream would throw.
    enum class Opening { Pending, Open, Failed };
    Opening opening(std::exception_ptr* error = nullptr) const;
    // Stops the upstream call; the stream closes soon after.
    void cancel();
    // Bytes of chunks held for a reader that falls behind before the
    // upstream is paused, and the level at which it is read again.
    static constexpr std::size_t kMaxQueuedBytes = 256 * 1024;

    // Called from the stream's task whenever it opens, chunks arrive or it
    // closes (and at once if any of these already happened), for readers
    // that wait on something else, such as an event loop. Must not block.
    void onReady(std::function<void()> notify);

private:
    friend class ChatModel;
    struct State;
    ChunkStream(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// One model of one provider. Calls are independent; a model may serve
// several threads at once.
class ChatModel {
public:
    explicit ChatModel(ModelConfig config);

    const ModelConfig& config() const { return config_; }

    // One whole answer. Throws UpstreamError for an upstream error status,
    // TransportError for connection failures, time-outs, cancellation and
    // the size cap, dv::Error for an answer that does not decode.
    GenerateResult generate(const Context& ctx, const GenerateParams& params) const;
    // generate without waiting: the call runs on a transfer loop, and
    // `onDone` gets the result or what generate would have thrown, exactly
    // once on the loop's thread (it must not block). Throws only when the
    // call cannot even start (as generate would, before any request).
    using OnGenerated = std::function<void(GenerateResult result, std::exception_ptr error)>;
    void generateAsync(const Context& ctx, const GenerateParams& params, OnGenerated onDone) const;

    // Opens a streamed answer: returns once the upstream answered with a
    // success status, else throws as generate does. Later failures arrive as
    // error chunks. Cancelling `ctx` stops the upstream call.
    std::unique_ptr<ChunkStream> stream(const Context& ctx, const GenerateParams& params) const;
    // The same without waiting: returns as soon as the call is handed to a
    // transfer loop (throws only when it cannot even start); the answer
    // shows in ChunkStream::opening, announced by onReady.
    std::unique_ptr<ChunkStream> open(const Context& ctx, const GenerateParams& params) const;

private:
    ModelConfig config_;
};

}  // namespace dv::llm
