#include "llm/chat_model.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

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
    std::mutex mu;
    std::condition_variable cv;
    std::deque<StreamChunk> queue;
    bool opened = false;
    bool closed = false;
    std::exception_ptr openError;
    Context ctx;
    std::thread worker;
    std::function<void()> notify;

    void wake() {
        std::function<void()> n;
        {
            std::lock_guard lock(mu);
            n = notify;
        }
        cv.notify_all();
        if (n) n();
    }

    void push(std::vector<StreamChunk>& chunks) {
        if (chunks.empty()) return;
        {
            std::lock_guard lock(mu);
            for (auto& c : chunks) queue.push_back(std::move(c));
        }
        chunks.clear();
        wake();
    }
};

ChunkStream::ChunkStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

ChunkStream::~ChunkStream() {
    state_->ctx.cancel();
    if (!state_->worker.joinable()) return;
    // Dropped from its own readiness callback: the task ends by itself.
    if (state_->worker.get_id() == std::this_thread::get_id())
        state_->worker.detach();
    else
        state_->worker.join();
}

void ChunkStream::cancel() { state_->ctx.cancel(); }

ChunkStream::Poll ChunkStream::tryNext(StreamChunk& out) {
    std::lock_guard lock(state_->mu);
    if (!state_->queue.empty()) {
        out = std::move(state_->queue.front());
        state_->queue.pop_front();
        return Poll::Chunk;
    }
    return state_->closed ? Poll::Closed : Poll::Timeout;
}

void ChunkStream::onReady(std::function<void()> notify) {
    bool ready;
    {
        std::lock_guard lock(state_->mu);
        state_->notify = notify;
        ready = !state_->queue.empty() || state_->closed;
    }
    if (ready && notify) notify();
}

ChunkStream::Poll ChunkStream::next(StreamChunk& out, std::chrono::milliseconds wait) {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_for(lock, wait, [&] { return !state_->queue.empty() || state_->closed; });
    if (!state_->queue.empty()) {
        out = std::move(state_->queue.front());
        state_->queue.pop_front();
        return Poll::Chunk;
    }
    return state_->closed ? Poll::Closed : Poll::Timeout;
}

bool ChunkStream::next(StreamChunk& out) {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return !state_->queue.empty() || state_->closed; });
    if (state_->queue.empty()) return false;
    out = std::move(state_->queue.front());
    state_->queue.pop_front();
    return true;
}

ChatModel::ChatModel(ModelConfig config) : config_(std::move(config)) {
    if (!config_.http) config_.http = std::make_shared<HttpClient>();
}

namespace {

detail::json parseAnswer(const HttpResponse& r) {
    auto j = detail::json::parse(r.body, nullptr, false);
    if (j.is_discarded()) {
        std::string shown = r.body.substr(0, 200);
        while (!shown.empty() && (static_cast<unsigned char>(shown.back()) & 0x80)) shown.pop_back();
        throw dv::Error("上游响应不是有效 JSON: " + shown);
    }
    return j;
}

struct StreamDone {};

void resultChunks(const GenerateResult& r, std::vector<StreamChunk>& out) {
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
    return data.find_first_not_of(" \t\r\n") == std::string::npos;
}

}  // namespace

GenerateResult ChatModel::generate(const Context& ctx, const GenerateParams& params) const {
    auto codec = detail::makeCodec(config_, params);
    HttpRequest req = codec->encode(config_, params, false);
    HttpResponse r = config_.http->send(req, ctx);
    if (r.status < 200 || r.status >= 300) throw UpstreamError(r.status, std::move(r.body));
    return codec->decode(parseAnswer(r));
}

std::unique_ptr<ChunkStream> ChatModel::stream(const Context& ctx, const GenerateParams& params) const {
    auto codec = std::shared_ptr<detail::Codec>(detail::makeCodec(config_, params));
    auto req = std::make_shared<HttpRequest>(codec->encode(config_, params, true));
    auto state = std::make_shared<ChunkStream::State>();
    state->ctx = ctx.withCancel();
    auto http = config_.http;

    state->worker = std::thread([state, codec, req, http] {
        auto decoder = codec->decoder();
        SseParser parser;
        std::vector<StreamChunk> out;
        int status = 0;
        bool wholeJSON = false;
        std::string errorBody;
        auto open = [&] {
            std::lock_guard lock(state->mu);
            state->opened = true;
            state->cv.notify_all();
        };
        try {
            http->stream(
                *req, state->ctx,
                [&](const HttpResponse& head) {
                    status = head.status;
                    const std::string* type = findHeader(head.headers, "Content-Type");
                    wholeJSON = type && type->find("json") != std::string::npos;
                    if (status >= 200 && status < 300) open();
                    return true;
                },
                [&](std::string_view data) {
                    if (status < 200 || status >= 300 || wholeJSON) {
                        errorBody.append(data);
                        return true;
                    }
                    for (auto& e : parser.feed(data))
                        if (!blank(e.data)) decoder->onEvent(e, out);
                    state->push(out);
                    return true;
                });
            if (status < 200 || status >= 300) throw UpstreamError(status, std::move(errorBody));
            if (wholeJSON) {
                // A server that answered a stream request with one whole
                // answer: its content becomes the chunks of a finished stream.
                // (Events mislabelled as JSON still go to the event parser.)
                auto answer = detail::json::parse(errorBody, nullptr, false);
                if (!answer.is_discarded()) {
                    resultChunks(codec->decode(answer), out);
                    state->push(out);
                    throw StreamDone{};
                }
                for (auto& e : parser.feed(errorBody))
                    if (!blank(e.data)) decoder->onEvent(e, out);
            }
            for (auto& e : parser.finish())
                if (!blank(e.data)) decoder->onEvent(e, out);
            decoder->onEnd(out);
            state->push(out);
        } catch (const StreamDone&) {
        } catch (const std::exception& e) {
            std::lock_guard lock(state->mu);
            if (!state->opened) {
                state->openError = std::current_exception();
            } else {
                auto* te = dynamic_cast<const TransportError*>(&e);
                if (!(te && te->cancelled())) {
                    for (auto& c : out) state->queue.push_back(std::move(c));
                    StreamChunk c;
                    c.type = ChunkType::Error;
                    auto* de = dynamic_cast<const dv::Error*>(&e);
                    c.error = de ? *de : dv::Error(e.what());
                    state->queue.push_back(std::move(c));
                }
            }
        }
        {
            std::lock_guard lock(state->mu);
            state->closed = true;
        }
        state->wake();
    });

    {
        std::unique_lock lock(state->mu);
        state->cv.wait(lock, [&] { return state->opened || state->closed; });
        if (!state->opened) {
            lock.unlock();
            state->worker.join();
            if (state->openError) std::rethrow_exception(state->openError);
            throw TransportError("上游请求失败: 未收到响应");
        }
    }
    return std::unique_ptr<ChunkStream>(new ChunkStream(state));
}

}  // namespace dv::llm
