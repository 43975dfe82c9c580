/*
 * Runs model calls over HTTP, whole or streamed, with a codec that builds the request and reads
 * the answer. In a stream, the HTTP handlers turn events into chunks and queue them in a shared
 * State, from which the reader takes them by waiting, polling or being notified. Above a byte cap
 * the handler pauses the upstream, and the reader resumes it after draining the queue to half. A
 * failure before the stream opens is kept for the opening check; a later one, unless it is a
 * cancellation, arrives as a last Error chunk.
 */
#include "llm/chat_model.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "llm/codec.h"

namespace dv::llm {

const char* chunkTypeName(ChunkType type) {
    switch (type) {
        case ChunkType::Text: return "text";
        case ChunkType::Reasoning: return "reasoning";
        case ChunkType::ToolCall: return "tool_call";
        case ChunkType::ToolCallStreamingStart: return "tool_call_streaming_start";
        case ChunkType::ToolCallDelta: return "tool_call_delta";
        case ChunkType::Error: return "error";
        case ChunkType::Finish: return "finish";
    }
    return "";
}


// ---------------------------------------------------------------------------

struct ChunkStream::State {
    // Guards the queue, the flags, `openError` and `call`; `notify` has its own mutex.
    std::mutex mu;
    std::condition_variable cv;
    std::deque<StreamChunk> queue;
    std::size_t queuedBytes = 0;
    bool paused = false;  // the upstream is not read until the reader catches up
    bool opened = false;
    bool closed = false;
    std::exception_ptr openError;
    Context ctx;
    // Null until startStream has returned, and again once the call is over, so users copy it under
    // `mu` and test the copy.
    std::shared_ptr<HttpClient::StreamCall> call;
    // Held while the readiness callback runs, so that once the stream is
    // dropped it is never called again.
    std::mutex notifyMu;
    std::function<void()> notify;

    // Call this without holding `mu`, because the callback may well call tryNext(), which locks
    // it. The callback runs under `notifyMu`, so it must not destroy the stream or call onReady():
    // either would lock that mutex a second time.
    void wake() {
        cv.notify_all();
        std::lock_guard lock(notifyMu);
        if (notify) notify();
    }

    // Leaves `chunks` empty for reuse, and wakes nobody when there was nothing to add.
    void push(std::vector<StreamChunk>& chunks) {
        if (chunks.empty()) return;
        {
            std::lock_guard lock(mu);
            for (auto& c : chunks) {
                // Weighed before the move, which may empty the strings.
                queuedBytes += weight(c);
                queue.push_back(std::move(c));
            }
        }
        chunks.clear();
        wake();
    }

    // Under `mu`: takes the front chunk; true when the upstream should be
    // read again.
    bool take(StreamChunk& out) {
        out = std::move(queue.front());
        queue.pop_front();
        // Bounded because onDone's error path queues chunks without counting them; a plain
        // subtraction could wrap around to a huge size.
        queuedBytes -= std::min(queuedBytes, weight(out));
        // The gap between the two limits avoids switching at every chunk: with a cap of 1000
        // bytes, reading would pause above 1000 and resume at 500 or less. Clearing `paused` makes
        // just one take() ask for the resume.
        if (paused && queuedBytes <= ChunkStream::kMaxQueuedBytes / 2) {
            paused = false;
            return true;
        }
        return false;
    }

    void resumeUpstream() {
        std::shared_ptr<HttpClient::StreamCall> c;
        {
            std::lock_guard lock(mu);
            c = call;
        }
        // Called outside `mu`, since the data handler needs that mutex as soon as data flows
        // again.
        if (c) c->resume();
    }

    void stop() {
        // The context is cancelled first and in every case, which also covers the moment before
        // `call` has been stored.
        ctx.cancel();
        std::shared_ptr<HttpClient::StreamCall> c;
        {
            std::lock_guard lock(mu);
            c = call;
        }
        if (c) c->cancel();
    }

    static std::size_t weight(const StreamChunk& c) {
        // The struct's own size counts too, so a flood of tiny deltas still reaches the cap.
        return sizeof(StreamChunk) + c.text.size() + c.toolInput.size() + c.toolCallId.size() + c.toolName.size();
    }
};

ChunkStream::ChunkStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Taking `notifyMu` waits for a callback that is running; after that it can't be called again. The
// handlers share ownership of the state, so it outlives this object while they need it.
ChunkStream::~ChunkStream() {
    state_->stop();
    std::lock_guard lock(state_->notifyMu);
    state_->notify = nullptr;
}

void ChunkStream::cancel() { state_->stop(); }

// Never waits: Timeout here means that nothing is queued yet. Queued chunks are handed out before
// Closed is reported, so a final Error or Finish chunk is not lost.
ChunkStream::Poll ChunkStream::tryNext(StreamChunk& out) {
    bool resume = false;
    Poll poll;
    {
        std::lock_guard lock(state_->mu);
        if (!state_->queue.empty()) {
            resume = state_->take(out);
            poll = Poll::Chunk;
        } else {
            poll = state_->closed ? Poll::Closed : Poll::Timeout;
        }
    }
    if (resume) state_->resumeUpstream();
    return poll;
}

// `opened` is tested first, so a stream that opened and has since ended still counts as Open.
// `error` may be null and is written only on Failed, with a general transport error when no cause
// was stored.
ChunkStream::Opening ChunkStream::opening(std::exception_ptr* error) const {
    std::lock_guard lock(state_->mu);
    if (state_->opened) return Opening::Open;
    if (!state_->closed) return Opening::Pending;
    if (error) {
        *error = state_->openError ? state_->openError
                                   : std::make_exception_ptr(TransportError("上游请求失败: 未收到响应"));
    }
    return Opening::Failed;
}

void ChunkStream::onReady(std::function<void()> notify) {
    {
        // The callback is stored before the state is checked; the other way round, a chunk
        // arriving in between would go unannounced. The price is that one event may be announced
        // twice, so the callback must tolerate finding nothing new.
        std::lock_guard lock(state_->notifyMu);
        state_->notify = notify;
    }
    bool ready;
    {
        std::lock_guard lock(state_->mu);
        ready = state_->opened || !state_->queue.empty() || state_->closed;
    }
    if (ready && notify) notify();
}

ChunkStream::Poll ChunkStream::next(StreamChunk& out, std::chrono::milliseconds wait) {
    bool resume = false;
    Poll poll;
    {
        std::unique_lock lock(state_->mu);
        state_->cv.wait_for(lock, wait, [&] { return !state_->queue.empty() || state_->closed; });
        if (!state_->queue.empty()) {
            resume = state_->take(out);
            poll = Poll::Chunk;
        } else {
            poll = state_->closed ? Poll::Closed : Poll::Timeout;
        }
    }
    if (resume) state_->resumeUpstream();
    return poll;
}

// Waits without a time limit; false means closed and fully drained.
bool ChunkStream::next(StreamChunk& out) {
    bool resume = false;
    {
        std::unique_lock lock(state_->mu);
        state_->cv.wait(lock, [&] { return !state_->queue.empty() || state_->closed; });
        if (state_->queue.empty()) return false;
        resume = state_->take(out);
    }
    if (resume) state_->resumeUpstream();
    return true;
}

ChatModel::ChatModel(ModelConfig config) : config_(std::move(config)) {
    if (!config_.http) config_.http = std::make_shared<HttpClient>();
}

namespace {

detail::json parseAnswer(const HttpResponse& r) {
    auto j = detail::json::parse(r.body, nullptr, false);
    if (j.is_discarded()) {
        // The cut may fall inside a UTF-8 character, so bytes above 127 are dropped from the end,
        // even those of a complete character.
        std::string shown = r.body.substr(0, 200);
        while (!shown.empty() && (static_cast<unsigned char>(shown.back()) & 0x80)) shown.pop_back();
        throw dv::Error("上游响应不是有效 JSON: " + shown);
    }
    return j;
}

// Gives a whole answer the shape of a stream: reasoning, text, tool calls, then a Finish chunk
// that is added even when the answer is empty.
void resultChunks(const GenerateResult& r, std::vector<StreamChunk>& out) {
    // The returned reference holds only until the next add(), which may move the vector's storage.
    auto add = [&](ChunkType type) -> StreamChunk& {
        out.emplace_back();
        out.back().type = type;
        return out.back();
    };
    if (!r.reasoning.empty()) add(ChunkType::Reasoning).text = r.reasoning;
    if (!r.text.empty()) add(ChunkType::Text).text = r.text;
    for (const auto& call : r.toolCalls) {
        StreamChunk& c = add(ChunkType::ToolCall);
        c.toolCallId = call.id;
        c.toolName = call.name;
        c.toolInput = call.input;
    }
    StreamChunk& fin = add(ChunkType::Finish);
    fin.finishReason = r.finishReason;
    fin.usage = r.usage;
    fin.response = r.response;
}

// Some servers send empty data lines to keep a quiet stream open.
bool blank(const std::string& data) {
    // Such data has to be filtered out before the decoder, which would report it as invalid JSON.
    return data.find_first_not_of(" \t\r\n") == std::string::npos;
}

// A whole answer: an error status throws, a success is decoded.
GenerateResult decodeWhole(const detail::Codec& codec, HttpResponse& r) {
    if (r.status < 200 || r.status >= 300) throw UpstreamError(r.status, std::move(r.body));
    GenerateResult result;
    // The text scan is tried first; when it declines, the full parse either succeeds or yields the
    // error to throw.
    if (codec.decodeText(r.body, result)) return result;
    return codec.decode(parseAnswer(r));
}

}  // namespace

GenerateResult ChatModel::generate(const Context& ctx, const GenerateParams& params) const {
    auto codec = detail::makeCodec(config_, params);
    HttpRequest req = codec->encode(config_, params, false);
    HttpResponse r = config_.http->send(req, ctx);
    return decodeWhole(*codec, r);
}

void ChatModel::generateAsync(const Context& ctx, const GenerateParams& params, OnGenerated onDone) const {
    // Shared because the completion handler keeps the codec after this method has returned. Errors
    // in encode are thrown to the caller directly, not passed to onDone.
    auto codec = std::shared_ptr<detail::Codec>(detail::makeCodec(config_, params));
    HttpRequest req = codec->encode(config_, params, false);
    config_.http->startSend(std::move(req), ctx,
                            [codec, onDone = std::move(onDone)](HttpResponse r, std::exception_ptr error) {
                                GenerateResult result;
                                try {
                                    if (error) std::rethrow_exception(error);
                                    result = decodeWhole(*codec, r);
                                } catch (...) {
                                    onDone({}, std::current_exception());
                                    return;
                                }
                                // Stands outside the try block: an exception thrown by onDone
                                // itself must not lead to a second call of onDone.
                                onDone(std::move(result), nullptr);
                            });
}

namespace {

// What one streamed call reads as it goes, on its transfer loop's thread.
struct StreamReader {
    std::shared_ptr<detail::Codec> codec;
    std::unique_ptr<detail::StreamDecoder> decoder;
    SseParser parser;
    std::vector<StreamChunk> out;
    // Stays 0 until a response head arrives, which the handlers treat like a failed status.
    int status = 0;
    bool wholeJSON = false;
    // Holds the body of a failed response, and also a successful one labelled as JSON.
    std::string errorBody;
};

}  // namespace

// Returns without waiting for the response; whether the call succeeded is learned later through
// opening().
std::unique_ptr<ChunkStream> ChatModel::open(const Context& ctx, const GenerateParams& params) const {
    auto codec = std::shared_ptr<detail::Codec>(detail::makeCodec(config_, params));
    HttpRequest req = codec->encode(config_, params, true);
    auto state = std::make_shared<ChunkStream::State>();
    // A child context, so that cancelling this stream leaves the caller's other work alone.
    state->ctx = ctx.withCancel();
    auto reader = std::make_shared<StreamReader>();
    reader->codec = codec;
    reader->decoder = codec->decoder();

    auto open = [state] {
        {
            std::lock_guard lock(state->mu);
            state->opened = true;
        }
        state->wake();
    };
    HttpClient::StreamHandlers handlers;
    handlers.onResponse = [reader, open](const HttpResponse& head) {
        reader->status = head.status;
        const std::string* type = findHeader(head.headers, "Content-Type");
        // A substring test, so "application/json; charset=utf-8" matches as well.
        reader->wholeJSON = type && type->find("json") != std::string::npos;
        // With any other status the stream stays unopened, and onDone turns the collected body
        // into an UpstreamError.
        if (reader->status >= 200 && reader->status < 300) open();
        return true;
    };
    handlers.onData = [reader, state](std::string_view data) {
        auto& r = *reader;
        if (r.status < 200 || r.status >= 300 || r.wholeJSON) {
            r.errorBody.append(data);
            return HttpClient::DataAction::Continue;
        }
        {
            // A reader that does not keep up holds the upstream back: the
            // queue stays near its cap and the rest waits in the socket.
            std::lock_guard lock(state->mu);
            // Tested before the parser sees the piece, so a paused piece leaves no trace and can
            // be delivered again without doubling events. One piece may still carry the queue past
            // the cap.
            if (state->queuedBytes > ChunkStream::kMaxQueuedBytes) {
                state->paused = true;
                return HttpClient::DataAction::Pause;
            }
        }
        for (auto& e : r.parser.feed(data))
            if (!blank(e.data)) r.decoder->onEvent(e, r.out);
        state->push(r.out);
        return HttpClient::DataAction::Continue;
    };
    handlers.onDone = [reader, state](HttpResponse, std::exception_ptr error) {
        auto& r = *reader;
        try {
            if (error) std::rethrow_exception(error);
            if (r.status < 200 || r.status >= 300) throw UpstreamError(r.status, std::move(r.errorBody));
            bool whole = false;
            if (r.wholeJSON) {
                // A server that answered a stream request with one whole
                // answer: its content becomes the chunks of a finished stream.
                // (Events mislabelled as JSON still go to the event parser.)
                auto answer = detail::json::parse(r.errorBody, nullptr, false);
                // Once decoded here, the answer already has its Finish chunk, so the parser and
                // decoder must not be finished as well.
                if (!answer.is_discarded()) {
                    resultChunks(r.codec->decode(answer), r.out);
                    state->push(r.out);
                    whole = true;
                } else {
                    for (auto& e : r.parser.feed(r.errorBody))
                        if (!blank(e.data)) r.decoder->onEvent(e, r.out);
                }
            }
            if (!whole) {
                // Gets out an event still held in the parser when the connection ended.
                for (auto& e : r.parser.finish())
                    if (!blank(e.data)) r.decoder->onEvent(e, r.out);
                r.decoder->onEnd(r.out);
                state->push(r.out);
            }
        } catch (const std::exception& e) {
            std::lock_guard lock(state->mu);
            if (!state->opened) {
                // Keeps the original exception, so stream() can rethrow an UpstreamError with its
                // type intact.
                state->openError = std::current_exception();
            } else {
                auto* te = dynamic_cast<const TransportError*>(&e);
                // A cancelled stream just closes, with no Error chunk.
                if (!(te && te->cancelled())) {
                    // Chunks decoded before the failure go ahead of the error. They are queued
                    // directly because push() would lock `mu`, which is already held.
                    for (auto& c : r.out) state->queue.push_back(std::move(c));
                    StreamChunk c;
                    c.type = ChunkType::Error;
                    auto* de = dynamic_cast<const dv::Error*>(&e);
                    c.error = de ? *de : dv::Error(e.what());
                    state->queue.push_back(std::move(c));
                }
            }
        }
        std::shared_ptr<HttpClient::StreamCall> call;
        {
            std::lock_guard lock(state->mu);
            // Set only after the last chunks are queued: a reader that finds the queue empty and
            // this flag set stops for good.
            state->closed = true;
            call = std::move(state->call);  // the call is over: let it go
        }
        state->wake();
    };

    auto call = config_.http->startStream(req, state->ctx, std::move(handlers));
    {
        std::lock_guard lock(state->mu);
        // The transfer may already have ended on its own thread before startStream returned;
        // storing the call then would keep a finished one alive.
        if (!state->closed) state->call = call;
    }
    return std::unique_ptr<ChunkStream>(new ChunkStream(state));
}

// The blocking form of open(): waits for a successful response head or the end of the call, and
// throws the stored failure.
std::unique_ptr<ChunkStream> ChatModel::stream(const Context& ctx, const GenerateParams& params) const {
    auto stream = open(ctx, params);
    auto& state = *stream->state_;
    {
        std::unique_lock lock(state.mu);
        state.cv.wait(lock, [&] { return state.opened || state.closed; });
    }
    std::exception_ptr error;
    if (stream->opening(&error) == ChunkStream::Opening::Failed) std::rethrow_exception(error);
    return stream;
}

}  // namespace dv::llm
