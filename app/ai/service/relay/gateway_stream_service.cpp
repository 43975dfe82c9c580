// Streamed chats of the converted endpoints and the chat test: the upstream
// stream is opened on a context of its own (a client that leaves is noticed
// by a failed flush, and only then is the upstream stopped), the events are
// written by the server's I/O thread as the chunks arrive, and the call is
// accounted once. The handler (on the connection's I/O thread, or on a
// worker when admission had to read the database) only admits the call and
// hands the request to a transfer loop: waiting for the upstream's answer
// costs no thread, so a burst of streams does not start a worker per stream.
#include "app/ai/service/relay/gateway_errors.h"
#include "app/ai/service/relay/gateway_service.h"
#include "app/ai/service/relay/gateway_stream.h"
#include "core/http/context.h"
#include "llm/chat_model.h"

#include <future>
#include <mutex>
#include <optional>

namespace dv::ai {

namespace {

// Bytes of frames gathered into one write when several chunks wait at once
// (a burst, or a client that was slow): they go out together, none is held.
constexpr std::size_t kMaxPullBytes = 64 * 1024;

// One open stream without a thread of its own: the transfer loop's chunks
// wake the connection's I/O thread, which turns what is queued into frames;
// the keep-alive ticker is the pull's wake-up time; a slow client leaves the
// queue unread, which pauses the upstream. Until the upstream has answered
// nothing is sent: then the event-stream head and the opening frame, or,
// when it failed to open, the 502 error body as the whole answer.
class GatewayStreamBody final : public http::AsyncBody {
public:
    GatewayStreamBody(GatewayService& service, GatewayCall call, CallLog log, llm::Context upstream,
                      std::unique_ptr<llm::ChunkStream> stream, Dialect dialect)
        : service_(service),
          call_(std::move(call)),
          log_(std::move(log)),
          upstream_(std::move(upstream)),
          stream_(std::move(stream)),
          dialect_(dialect) {
        settings_.requestId = call_.requestId;
        settings_.model = call_.model;
        settings_.clientMessage = [target = call_.target](std::string_view message) {
            return gatewayCallClientError(message, *target);
        };
        frames_ = dialect == Dialect::OpenAI ? openAIFrames(settings_) : anthropicFrames(settings_);
        interval_ = streamKeepAliveInterval();
    }

    void start(std::function<void()> wake) override { stream_->onReady(std::move(wake)); }

    Pull pull(std::string& out) override {
        if (ended_ || openError_) return {true, {}};
        auto now = Clock::now();
        if (!opened_) {
            std::exception_ptr error;
            auto opening = stream_->opening(&error);
            if (opening == llm::ChunkStream::Opening::Pending) return {};  // woken when it answers
            if (opening == llm::ChunkStream::Opening::Failed) {
                openError_ = callFailure(error);
                return {true, {}};
            }
            // The chunks already queued go out with the opening frame.
            opened_ = true;
            frames_->opening(out);
            nextTick_ = now + interval_;
        }
        // A tick that fell due goes out first; ticks missed meanwhile are dropped.
        if (now >= nextTick_) {
            while (nextTick_ <= now) nextTick_ += interval_;
            frames_->keepAlive(out);
        }
        llm::StreamChunk chunk;
        while (out.size() < kMaxPullBytes) {
            auto poll = stream_->tryNext(chunk);
            if (poll == llm::ChunkStream::Poll::Timeout) break;
            if (poll == llm::ChunkStream::Poll::Closed) {
                outcome_ = frames_->end(false, out);
                ended_ = true;
                return {true, {}};
            }
            frames_->chunk(chunk, out);
        }
        return {false, nextTick_};
    }

    void respond(http::Context& ctx) override {
        if (!openError_) return setEventStreamHeaders(ctx, call_.requestId);
        writeGatewayError(ctx, dialect_, 502, gatewayCallClientError(openError_->text, *call_.target));
    }

    void finish(bool clientGone) override {
        if (openError_) {
            upstream_.cancel();
            log_.StatusCode = 502;
            service_.finishGatewayCall(call_, std::move(log_), {}, *openError_);
            return;
        }
        // A failed write after the terminator changes nothing.
        if (!ended_ && clientGone) {
            std::string none;
            outcome_ = frames_->end(true, none);
        }
        stream_->cancel();
        upstream_.cancel();
        log_.StatusCode = outcome_.status;
        service_.finishGatewayCall(call_, std::move(log_), outcome_.usage, outcome_.error);
    }

    // For a context that no server drives: the handler's thread waits for
    // the upstream's answer and writes.
    void writeHere(http::Context& ctx) {
        std::promise<void> answered;
        std::once_flag once;
        stream_->onReady([&] { std::call_once(once, [&] { answered.set_value(); }); });
        answered.get_future().wait();
        stream_->onReady(nullptr);
        std::exception_ptr error;
        if (stream_->opening(&error) == llm::ChunkStream::Opening::Failed) {
            openError_ = callFailure(error);
            upstream_.cancel();
            service_.finishGatewayCall(call_, service_.buildCallLog(ctx.method(), ctx.ip(), call_, 502, 0), {},
                                       *openError_);
            respond(ctx);
            return;
        }
        setEventStreamHeaders(ctx, call_.requestId);
        auto source = chunkSource(std::move(stream_));
        StreamSink sink = contextSink(ctx);
        StreamOutcome outcome = dialect_ == Dialect::OpenAI ? writeOpenAIStream(*source, sink, settings_)
                                                            : writeAnthropicStream(*source, sink, settings_);
        upstream_.cancel();
        log_.StatusCode = outcome.status;
        service_.finishGatewayCall(call_, std::move(log_), outcome.usage, outcome.error);
    }

private:
    GatewayService& service_;
    GatewayCall call_;
    CallLog log_;
    llm::Context upstream_;
    std::unique_ptr<llm::ChunkStream> stream_;
    Dialect dialect_;
    StreamWriterSettings settings_;
    std::unique_ptr<StreamFrames> frames_;  // refers to settings_
    std::chrono::milliseconds interval_{0};
    Clock::time_point nextTick_;
    StreamOutcome outcome_;
    std::optional<CallFailure> openError_;  // the upstream did not open the stream
    bool opened_ = false;
    bool ended_ = false;
};

void runStream(GatewayService& service, http::Context& ctx, const llm::ChatModel& model, const GatewayCall& call,
               const llm::GenerateParams& params, Dialect dialect) {
    llm::Context upstream = llm::Context().withCancel();
    std::unique_ptr<llm::ChunkStream> stream;
    try {
        stream = model.open(upstream, params);
    } catch (const std::exception& e) {
        upstream.cancel();
        if (service.answerFailedLater(ctx, call, dialect, std::current_exception())) return;
        service.finishGatewayCall(call, service.buildCallLog(ctx.method(), ctx.ip(), call, 502, 0), {}, callFailure(e));
        writeGatewayError(ctx, dialect, 502, gatewayCallClientError(e.what(), *call.target));
        return;
    }
    CallLog log = service.buildCallLog(ctx.method(), ctx.ip(), call, 200, 0);
    auto body = std::make_shared<GatewayStreamBody>(service, call, std::move(log), upstream, std::move(stream), dialect);
    if (!ctx.streamAsync(body)) body->writeHere(ctx);
}

}  // namespace

void GatewayService::streamOpenAI(http::Context& ctx, const llm::ChatModel& model, const GatewayCall& call,
                                  const llm::GenerateParams& params) {
    runStream(*this, ctx, model, call, params, Dialect::OpenAI);
}

void GatewayService::streamAnthropic(http::Context& ctx, const llm::ChatModel& model, const GatewayCall& call,
                                     const llm::GenerateParams& params) {
    runStream(*this, ctx, model, call, params, Dialect::Anthropic);
}

}  // namespace dv::ai
