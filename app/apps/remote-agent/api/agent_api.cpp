#include "app/apps/remote-agent/api/agent_api.h"

#include <chrono>
#include <optional>

#include "app/apps/remote-agent/api/event_stream.h"
#include "core/api/base_url.h"
#include "core/api/execute.h"
#include "core/api/parsers.h"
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
        if (!body.is_null()) out = body.get<T>();
        return std::nullopt;
    } catch (...) {
        return std::string(label) + "参数解析失败";
    }
}

std::string agentToken(const http::Context& c) { return bearerToken(c.header("Authorization")); }

std::string agentFrame(const AgentEvent& e) {
    return e.json ? sseFrame("agent", *e.json) : sseFrame("agent", agentEventJson(e));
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
    p.IPAddress = c.ip();
    p.BootstrapToken = std::string(c.header("X-Agent-Registration-Token"));
    api::execute(c, [this](const RegisterParams& v) { return agents_->Register(v); }, p, err);
}

void AgentApi::Heartbeat(http::Context& c) {
    HeartbeatParams p;
    auto err = api::bodyParser(c, p.Request, "Remote Agent heartbeat");
    p.AgentToken = agentToken(c);
    p.IPAddress = c.ip();
    api::execute(c, [this](const HeartbeatParams& v) { return agents_->Heartbeat(v); }, p, err);
}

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

void AgentApi::Events(http::Context& c) {
    setEventStreamHeaders(c);
    auto subscription = agents_->broker().subscribe();
    struct Unsubscribe {
        std::function<void()>& cancel;
        ~Unsubscribe() { cancel(); }
    } unsubscribe{subscription.cancel};
    if (!writeSSE(c, "ready", {{"serverTime", agents_->now()}})) return;
    // Waits on the queue, the keep-alive tick and the stop token together:
    // the client leaving or shutdown ends the stream at once.
    std::stop_token stop = c.stopToken();
    auto tick = std::chrono::steady_clock::now() + kKeepaliveEvery;
    while (!stop.stop_requested()) {
        if (auto event = subscription.queue->pop(tick, stop)) {
            // What queued up meanwhile goes out in the same write: each write
            // is a hand-off to the connection's I/O thread and back, which a
            // stream that fell behind cannot afford per event.
            std::string frames = agentFrame(*event);
            while (auto more = subscription.queue->tryPop()) frames += agentFrame(*more);
            if (!c.write(frames)) return;
            continue;
        }
        if (stop.stop_requested()) return;
        if (std::chrono::steady_clock::now() < tick) continue;
        if (!writeKeepalive(c)) return;
        tick += kKeepaliveEvery;
    }
}

void AgentApi::Create(http::Context& c) {
    AgentCreateParams p;
    auto err = api::bodyParser(c, p.Request, "Remote Agent create");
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
    auto err = api::bodyParser(c, p, "Remote Agent status");
    api::execute(c, [this](const AgentStatusRequest& v) { return agents_->SetStatus(v); }, p, err);
}

void AgentApi::Delete(http::Context& c) {
    AgentDeleteRequest p;
    auto err = api::bodyParser(c, p, "Remote Agent delete");
    api::execute(c, [this](const AgentDeleteRequest& v) { return agents_->Delete(v); }, p, err);
}

}  // namespace dv::remoteagent
