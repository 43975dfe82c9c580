#include "llm/chat_model.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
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

namespace detail {

std::string trimSlashes(std::string base) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

json parseObjectOr(const std::string& text, json fallback) {
    if (text.empty()) return fallback;
    json j = json::parse(text, nullptr, false);
    return j.is_discarded() ? fallback : j;
}

int64_t intAt(const json& j, const char* key) {
    if (!j.is_object()) return 0;
    auto it = j.find(key);
    if (it == j.end()) return 0;
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_number()) return static_cast<int64_t>(it->get<double>());
    return 0;
}

std::string strAt(const json& j, const char* key) {
    if (!j.is_object()) return {};
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool isDataURL(const std::string& url, std::string* mediaType, std::string* data) {
    if (url.rfind("data:", 0) != 0) return false;
    auto comma = url.find(',');
    if (comma == std::string::npos) return false;
    std::string meta = url.substr(5, comma - 5);
    auto semi = meta.find(';');
    if (mediaType) *mediaType = meta.substr(0, semi);
    if (data) *data = url.substr(comma + 1);
    return true;
}

std::string newCallId() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char* hex = "0123456789abcdef";
    std::string id = "call_";
    uint64_t a = rng(), b = rng();
    for (int i = 0; i < 16; ++i) id += hex[(a >> (i * 4)) & 15];
    for (int i = 0; i < 8; ++i) id += hex[(b >> (i * 4)) & 15];
    return id;
}

std::string joinText(const std::vector<ContentPart>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (p.type != ContentPart::Type::Text || p.text.empty()) continue;
        if (!out.empty()) out += '\n';
        out += p.text;
    }
    return out;
}

std::string errorMessage(const json& body) {
    if (body.is_object()) {
        auto it = body.find("error");
        if (it != body.end()) {
            if (it->is_string()) return it->get<std::string>();
            std::string m = strAt(*it, "message");
            if (!m.empty()) return m;
        }
        std::string m = strAt(body, "message");
        if (!m.empty()) return m;
    }
    return body.dump();
}

void ChunkBuilder::text(const std::string& t) {
    if (t.empty()) return;
    StreamChunk c;
    c.type = ChunkType::Text;
    c.text = t;
    out_->push_back(std::move(c));
}

void ChunkBuilder::reasoning(const std::string& t) {
    if (t.empty()) return;
    StreamChunk c;
    c.type = ChunkType::Reasoning;
    c.text = t;
    out_->push_back(std::move(c));
}

void ChunkBuilder::error(const std::string& message) {
    StreamChunk c;
    c.type = ChunkType::Error;
    c.error = dv::Error(message);
    out_->push_back(std::move(c));
}

void ChunkBuilder::startCall(const std::string& key, std::string id, const std::string& name,
                             const std::string& input) {
    if (byKey_.count(key)) return;
    if (id.empty()) id = newCallId();
    byKey_[key] = calls_.size();
    calls_.push_back({id, name, input});
    StreamChunk c;
    c.type = ChunkType::ToolCallStreamingStart;
    c.toolCallId = id;
    c.toolName = name;
    c.toolInput = input;
    out_->push_back(std::move(c));
}

void ChunkBuilder::callDelta(const std::string& key, const std::string& piece) {
    auto it = byKey_.find(key);
    if (it == byKey_.end()) {
        startCall(key, {}, {}, piece);
        return;
    }
    Call& call = calls_[it->second];
    if (call.done || piece.empty()) return;
    call.input += piece;
    StreamChunk c;
    c.type = ChunkType::ToolCallDelta;
    c.toolCallId = call.id;
    c.toolInput = piece;
    out_->push_back(std::move(c));
}

void ChunkBuilder::completeCall(const std::string& key, const std::string* input) {
    auto it = byKey_.find(key);
    if (it == byKey_.end()) return;
    if (input && !calls_[it->second].done) calls_[it->second].input = *input;
    emitComplete(it->second);
}

void ChunkBuilder::emitComplete(size_t index) {
    Call& call = calls_[index];
    if (call.done) return;
    call.done = true;
    StreamChunk c;
    c.type = ChunkType::ToolCall;
    c.toolCallId = call.id;
    c.toolName = call.name;
    c.toolInput = call.input.empty() ? "{}" : call.input;
    out_->push_back(std::move(c));
}

void ChunkBuilder::wholeCall(std::string id, const std::string& name, const std::string& input) {
    if (id.empty()) id = newCallId();
    std::string key = "whole:" + std::to_string(calls_.size());
    byKey_[key] = calls_.size();
    calls_.push_back({id, name, input, true});
    StreamChunk c;
    c.type = ChunkType::ToolCall;
    c.toolCallId = id;
    c.toolName = name;
    c.toolInput = input.empty() ? "{}" : input;
    out_->push_back(std::move(c));
}

void ChunkBuilder::finish() {
    if (finished_) return;
    for (size_t i = 0; i < calls_.size(); ++i) emitComplete(i);
    finished_ = true;
    StreamChunk c;
    c.type = ChunkType::Finish;
    c.finishReason = finishReason.empty() ? "stop" : finishReason;
    if (c.finishReason == "stop" && sawToolCalls()) c.finishReason = "tool-calls";
    c.usage = usage;
    if (c.usage.totalTokens == 0)
        c.usage.totalTokens = usage.inputTokens + usage.outputTokens + usage.cacheReadTokens + usage.cacheWriteTokens;
    c.response = meta;
    out_->push_back(std::move(c));
}

std::unique_ptr<Codec> makeCodec(const ModelConfig& config, const GenerateParams& params) {
    switch (config.kind) {
        case ProviderKind::OpenAI: {
            auto it = params.providerOptions.find("useResponsesAPI");
            bool responses = !(it != params.providerOptions.end() && it->second.is_boolean() && !it->second.get<bool>());
            return responses ? makeOpenAIResponsesCodec() : makeOpenAIChatCodec(true);
        }
        case ProviderKind::XAI:
        case ProviderKind::OpenAICompatible: return makeOpenAIChatCodec(false);
        case ProviderKind::Gemini: return makeGeminiCodec();
        case ProviderKind::Anthropic: return makeAnthropicCodec();
    }
    return makeOpenAIChatCodec(false);
}

}  // namespace detail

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
                    if (status >= 200 && status < 300) open();
                    return true;
                },
                [&](std::string_view data) {
                    if (status < 200 || status >= 300) {
                        errorBody.append(data);
                        return true;
                    }
                    for (auto& e : parser.feed(data))
                        if (!blank(e.data)) decoder->onEvent(e, out);
                    state->push(out);
                    return true;
                });
            if (status < 200 || status >= 300) throw UpstreamError(status, std::move(errorBody));
            for (auto& e : parser.finish())
                if (!blank(e.data)) decoder->onEvent(e, out);
            decoder->onEnd(out);
            state->push(out);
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
