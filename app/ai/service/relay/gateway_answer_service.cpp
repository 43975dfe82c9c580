// Whole (non-streamed) answers of the converted endpoints without a thread
// waiting for them: the handler (on the connection's I/O thread, or on a
// worker when admission had to read the database) admits the call and hands
// the upstream request to a transfer loop; when the upstream's answer is in,
// the loop decodes it, settles the call (the per-minute tokens, the breaker,
// the billing and the key's pending spend, everything the next admission
// reads) and builds the client's answer; the connection's I/O thread then
// writes it. The call's records go to the writer's queue from the loop when
// it has room; otherwise (a full or closed queue writes them itself) they are
// recorded on a worker before the answer leaves, as the blocking path did.
#include "app/ai/service/relay/gateway_convert.h"
#include "app/ai/service/relay/gateway_errors.h"
#include "app/ai/service/relay/gateway_service.h"
#include "app/ai/service/gateway_repository.h"
#include "core/http/context.h"
#include "llm/chat_model.h"
#include "llm/provider.h"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace dv::ai {

namespace {

class GatewayAnswerBody final : public http::LaterAnswerBody {
public:
    GatewayAnswerBody(GatewayService& service, GatewayCall call, Dialect dialect, std::string method,
                      std::string clientIp)
        : service_(service),
          call_(std::move(call)),
          dialect_(dialect),
          method_(std::move(method)),
          clientIp_(std::move(clientIp)) {}

    // On the transfer loop, once: the upstream's answer or failure (on the
    // handler's thread when the call could not start).
    void complete(llm::GenerateResult result, std::exception_ptr error) {
        CallLog log = service_.buildCallLog(method_, clientIp_, call_, 200, 0);
        std::optional<CallFailure> failure;
        if (error) failure = callFailure(error);
        if (failure) log.StatusCode = 502;
        AccessTokenUsageRecord usage;
        std::string answer;
        bool settled = false, internal = false;
        // Nothing may escape to the loop: the connection waits for this wake.
        try {
            usage = service_.settleGatewayCall(call_, log, failure ? llm::Usage{} : result.usage, failure);
            settled = true;
            if (!failure)
                answer = dialect_ == Dialect::OpenAI ? encodeOpenAIResponse(call_.model, result)
                                                     : encodeAnthropicResponse(call_.model, result);
        } catch (const std::exception&) {
            internal = true;  // answered 500, as a handler's exception is
        }
        // A call that was settled is recorded whatever its answer.
        const bool recorded = !settled || service_.offerCall(log, usage);
        {
            std::lock_guard lock(mu_);
            if (failure) error_ = std::move(failure->text);
            answer_ = std::move(answer);
            internal_ = internal;
            log_ = std::move(log);
            usage_ = usage;
            recorded_ = recorded;
            ready_ = true;
        }
        readyCv_.notify_all();
        answerIn();
    }

    Pull pull(std::string&) override {
        std::lock_guard lock(mu_);
        if (!ready_) return {};
        return {.done = true, .settled = recorded_};
    }

    void respond(http::Context& ctx) override {
        std::lock_guard lock(mu_);
        if (internal_) {
            ctx.status(500).text("Internal Server Error");
        } else if (error_) {
            writeGatewayError(ctx, dialect_, 502, gatewayCallClientError(*error_, *call_.target));
        } else {
            ctx.setHeader(kRequestIDHeader, call_.requestId);
            ctx.setHeader("Content-Type", "application/json");
            ctx.status(200).send(std::move(answer_));
        }
    }

    // Records what the loop could not queue, before the answer leaves. A
    // client that left first is no reason to stop: the call is finished and
    // paid for, and the request stays in flight (a stop waits) until then.
    void finish(bool) override {
        std::unique_lock lock(mu_);
        readyCv_.wait(lock, [&] { return ready_; });
        if (recorded_) return;
        recorded_ = true;
        CallLog log = std::move(log_);
        lock.unlock();
        service_.recordCall(std::move(log), usage_);
    }

private:
    GatewayService& service_;
    const GatewayCall call_;
    const Dialect dialect_;
    const std::string method_;
    const std::string clientIp_;

    std::mutex mu_;
    std::condition_variable readyCv_;
    bool ready_ = false;
    bool recorded_ = false;  // the call's records are queued or stored
    bool internal_ = false;  // the answer could not be built
    std::optional<std::string> error_;  // the upstream call failed
    std::string answer_;
    CallLog log_;
    AccessTokenUsageRecord usage_;
};

}  // namespace

bool GatewayService::answerAsync(http::Context& ctx, const GatewayCall& call, llm::GenerateParams& params,
                                 Dialect dialect) {
    auto body = std::make_shared<GatewayAnswerBody>(*this, call, dialect, std::string(ctx.method()), ctx.ip());
    if (!ctx.streamAsync(body)) return false;
    try {
        std::unique_ptr<llm::ChatModel> model = buildLanguageModel(call.upstreamModel, *call.target);
        if (dialect == Dialect::OpenAI) llm::applyGatewayProviderOptions(&params, call.target->provider.Protocol);
        // Not tied to the client: an answer under way is finished and paid
        // for even when the client leaves; the client's time-out bounds it.
        model->generateAsync(llm::Context{}, params, [body](llm::GenerateResult result, std::exception_ptr error) {
            body->complete(std::move(result), error);
        });
    } catch (const std::exception&) {
        // The model could not be built or the call could not start: a failed
        // call, accounted and answered as one that the upstream refused.
        body->complete({}, std::current_exception());
    }
    return true;
}

bool GatewayService::answerFailedLater(http::Context& ctx, const GatewayCall& call, Dialect dialect,
                                       std::exception_ptr error) {
    if (!ctx.onIoThread()) return false;
    auto body = std::make_shared<GatewayAnswerBody>(*this, call, dialect, std::string(ctx.method()), ctx.ip());
    if (!ctx.streamAsync(body)) return false;
    body->complete({}, error);
    return true;
}

}  // namespace dv::ai
