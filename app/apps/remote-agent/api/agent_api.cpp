/*
 * Plain handlers here parse the request into a parameter value, add what headers and connection
 * supply, and pass it with any parse error to api::execute, which runs the AgentService call. Two
 * routes answer through a body object instead. Heartbeat waits in a HeartbeatAnswer until the
 * service's callback settles it, and Events feeds an AgentEventStream from the broker's queue.
 * Both bodies are offered to the connection with streamAsync and driven on the spot by
 * http::driveHere when that returns false.
 */
#include "app/apps/remote-agent/api/agent_api.h"

#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

#include "app/apps/remote-agent/api/event_stream.h"
#include "core/api/base_url.h"
#include "core/api/execute.h"
#include "core/api/parsers.h"
#include "core/http/shutdown.h"
#include "toolkit/strings.h"
#include "toolkit/words.h"

namespace dv::remoteagent {

namespace {

constexpr auto kKeepaliveEvery = std::chrono::seconds(15);

// A body that may be left out or JSON null: nullopt then.
template <class T>
api::ParseError optionalBody(const http::Context& c, std::optional<T>& out, std::string_view label) {
    try {
        if (c.body().empty()) return std::nullopt;
        nlohmann::json body = api::decodeBody(c);
        // Assigned only after the whole conversion succeeded, so a failed parse leaves out empty.
        if (!body.is_null()) out = body.get<T>();
        return std::nullopt;
    } catch (...) {
        return std::string(label) + "参数解析失败";
    }
}

std::string agentToken(const http::Context& c) { return bearerToken(c.header("Authorization")); }

constexpr std::string_view kAgentEventName = "agent";

void appendAgentFrame(std::string& out, const AgentEvent& e) {
    // An event that already carries its serialized JSON is copied as it is; otherwise the text is
    // made here, for this reader alone.
    if (e.json) return appendSseFrame(out, kAgentEventName, *e.json);
    appendSseFrame(out, kAgentEventName, agentEventJson(e));
}

}  // namespace

std::string bearerToken(std::string_view authorization) {
    std::vector<std::string_view> words;
    size_t i = 0;
    auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\v' || ch == '\f'; };
    while (i < authorization.size()) {
        while (i < authorization.size() && blank(authorization[i])) ++i;
        size_t start = i;
        while (i < authorization.size() && !blank(authorization[i])) ++i;
        // The check drops the empty word that trailing blanks would add. " bearer  abc " gives two
        // words and the token "abc", while "Bearer a b" gives three and so no token.
        if (i > start) words.push_back(authorization.substr(start, i - start));
    }
    if (words.size() != 2 || !toolkit::iequals(words[0], "Bearer")) return {};
    return std::string(words[1]);
}

std::string requestControllerURL(const http::Context& ctx) { return api::requestContextBaseURL(ctx); }

// ---- agent protocol -------------------------------------------------------

void AgentApi::Register(http::Context& c) {
    RegisterParams p;
    auto err = api::bodyParser(c, p.Request, "Remote Agent registration");
    // The address and the registration token come from the connection and a header; the body fills
    // p.Request only.
    p.IPAddress = c.ip();
    p.BootstrapToken = std::string(c.header("X-Agent-Registration-Token"));
    api::execute(c, [this](const RegisterParams& v) { return agents_->Register(v); }, p, err);
}

namespace {

// A heartbeat's answer, written by the connection once its write committed
// and was published: the wait for the disk holds no worker. A client that
// leaves first changes nothing; the heartbeat reached the server and is
// still written and published.
class HeartbeatAnswer final : public http::LaterAnswerBody {
public:
    // On the service's job, once.
    void settle(HeartbeatResult result, std::exception_ptr error) {
        {
            // The service's job writes these fields while the connection may be reading them, so
            // result, error and flag change together under the lock.
            std::lock_guard lock(mu_);
            result_ = std::move(result);
            error_ = error;
            ready_ = true;
        }
        // Called after the lock is released, because pull and respond, which this may set going,
        // take mu_ themselves.
        answerIn();
    }

    // Supplies no bytes of its own: done and settled turn true together once the result is in, and
    // respond writes the answer.
    Pull pull(std::string&) override {
        std::lock_guard lock(mu_);
        Pull p;
        p.done = p.settled = ready_;
        return p;
    }
    void respond(http::Context& c) override {
        std::lock_guard lock(mu_);
        api::execute(
            c,
            [this](const HeartbeatResult& r) {
                // Rethrown inside the handler, so that execute treats a failed write like an
                // exception of the handler itself.
                if (error_) std::rethrow_exception(error_);
                return r;
            },
            result_, std::nullopt);
    }
    void finish(bool) override {}

private:
    std::mutex mu_;
    bool ready_ = false;
    HeartbeatResult result_;
    std::exception_ptr error_;
};

}  // namespace

void AgentApi::Heartbeat(http::Context& c) {
    HeartbeatParams p;
    auto err = api::bodyParser(c, p.Request, "Remote Agent heartbeat");
    p.AgentToken = agentToken(c);
    p.IPAddress = c.ip();
    // Shared by the service's callback and the connection, so it lives until the later of the two
    // lets go.
    auto body = std::make_shared<HeartbeatAnswer>();
    std::exception_ptr refused;
    if (!err) {
        // After a parse error the service is not called, so at most one of err and refused is set.
        try {
            agents_->Heartbeat(p, [body](HeartbeatResult r, std::exception_ptr e) { body->settle(std::move(r), e); });
        } catch (...) {
            refused = std::current_exception();
        }
    }
    // A refusal before the write is answered at once, as any handler's.
    if (err || refused)
        return api::execute(c, [&](const HeartbeatParams&) { std::rethrow_exception(refused); }, p, err);
    // The callback may have settled the body before this point. That is no loss, since ready_
    // stays set and the first pull finds it.
    if (!c.streamAsync(body)) http::driveHere(c, body);
}

// The token is the whole input; a missing or malformed header reaches the service as an empty
// token.
void AgentApi::Disconnect(http::Context& c) {
    api::execute(c, [this](const std::string& token) { return agents_->Disconnect(token); }, agentToken(c),
                 std::nullopt);
}

// ---- administration -------------------------------------------------------

void AgentApi::Page(http::Context& c) {
    std::optional<AgentPageParams> p;
    auto err = optionalBody(c, p, "Remote Agent page");
    api::execute(c, [this](const std::optional<AgentPageParams>& v) { return agents_->Page(v); }, p, err);
}

void AgentApi::Get(http::Context& c) {
    int64_t id = 0;
    auto err = api::idParser(c, id);
    api::execute(c, [this](int64_t v) { return agents_->Get(v); }, id, err);
}

void AgentApi::Status(http::Context& c) {
    int64_t id = 0;
    auto err = api::idParser(c, id);
    api::execute(c, [this](int64_t v) { return agents_->Status(v); }, id, err);
}

namespace {

// An agent-event stream written by its connection's I/O thread: the
// broker's wake brings the queued events, a timer the keep-alive, and
// shutdown the end. A reader that falls behind is held to its queue.
class AgentEventStream : public http::AsyncBody {
public:
    AgentEventStream(AgentEventBroker::Subscription subscription, std::string ready)
        : subscription_(std::move(subscription)), ready_(std::move(ready)) {}
    void start(std::function<void()> wake) override {
        keepaliveAt_ = Clock::now() + kKeepaliveEvery;
        // The queue gets a copy of wake because the shutdown callback below takes the original. If
        // shutdown was already requested, that callback runs during its construction, and the next
        // pull ends the stream.
        subscription_.queue->onWake(wake);
        onShutdown_.emplace(dv::shutdown::token(), std::move(wake));
    }
    Pull pull(std::string& out) override {
        Pull p;
        // Shutdown is checked first, so events still queued at that point are not sent.
        if (dv::shutdown::requested()) {
            p.done = true;
            return p;
        }
        // Only the first pull has a ready frame to send. The explicit clear is needed because a
        // moved-from string has no guaranteed content.
        out = std::move(ready_);
        ready_.clear();
        // What queued up since the last pull goes out in one write, taken
        // in one go and sized before the frames are copied in.
        subscription_.queue->takeAll(taken_);
        // This is only a capacity hint: the keep-alive is counted even when not due, and an event
        // without ready JSON is counted with a size of 0.
        std::size_t bytes = out.size() + kKeepalive.size();
        for (const auto& event : taken_) bytes += sseFrameSize(kAgentEventName, event->json ? event->json->size() : 0);
        out.reserve(bytes);
        for (const auto& event : taken_) appendAgentFrame(out, *event);
        taken_.clear();
        if (Clock::now() >= keepaliveAt_) {
            out += kKeepalive;
            // Advances from the old due time, not from now, so lateness does not add up: due at 15
            // s but pulled at 16 s, the next one is due at 30 s, not 31.
            keepaliveAt_ += kKeepaliveEvery;
        }
        p.wakeAt = keepaliveAt_;
        return p;
    }
    void finish(bool) override {
        // The sources of wakes are detached before the subscription is cancelled. Resetting the
        // stop callback also waits for a call of it running on another thread.
        subscription_.queue->onWake(nullptr);
        onShutdown_.reset();
        subscription_.cancel();
    }

private:
    // In an event stream a line starting with a colon is a comment, which keeps the connection
    // busy without raising an event at the client.
    static constexpr std::string_view kKeepalive = ": keepalive\n\n";

    AgentEventBroker::Subscription subscription_;
    std::string ready_;
    std::vector<std::shared_ptr<const AgentEvent>> taken_;
    Clock::time_point keepaliveAt_;
    // Optional because the callback can be built only once start supplies the wake, and because
    // finish must be able to remove it early.
    std::optional<std::stop_callback<std::function<void()>>> onShutdown_;
};

}  // namespace

void AgentApi::Events(http::Context& c) {
    setEventStreamHeaders(c);
    auto body = std::make_shared<AgentEventStream>(
        agents_->broker().subscribe(), sseFrame("ready", nlohmann::json{{"serverTime", agents_->now()}}.dump()));
    if (!c.streamAsync(body)) http::driveHere(c, body);
}

void AgentApi::Create(http::Context& c) {
    AgentCreateParams p;
    auto err = api::bodyParser(c, p.Request, "Remote Agent create");
    // The controller address is derived from the request, not from the body, as in RotateToken.
    p.ControllerURL = requestControllerURL(c);
    api::execute(c, [this](const AgentCreateParams& v) { return agents_->Create(v); }, p, err);
}

void AgentApi::Update(http::Context& c) {
    AgentSaveRequest p;
    auto err = api::bodyParser(c, p, "Remote Agent update");
    api::execute(c, [this](const AgentSaveRequest& v) { return agents_->Update(v); }, p, err);
}

void AgentApi::RotateToken(http::Context& c) {
    AgentRotateTokenParams p;
    auto err = api::keyParser(c, "id", p.ID);
    p.ControllerURL = requestControllerURL(c);
    api::execute(c, [this](const AgentRotateTokenParams& v) { return agents_->RotateToken(v); }, p, err);
}

void AgentApi::SetStatus(http::Context& c) {
    AgentStatusRequest p;
    auto err = api::bodyParserVerify(c, p, "Remote Agent status");
    api::execute(c, [this](const AgentStatusRequest& v) { return agents_->SetStatus(v); }, p, err);
}

void AgentApi::Delete(http::Context& c) {
    AgentDeleteRequest p;
    auto err = api::bodyParserVerify(c, p, "Remote Agent delete");
    api::execute(c, [this](const AgentDeleteRequest& v) { return agents_->Delete(v); }, p, err);
}

}  // namespace dv::remoteagent
