#include "app/apps/remote-agent/api/conversation_api.h"

#include <charconv>
#include <chrono>
#include <limits>
#include <optional>

#include "app/apps/remote-agent/api/agent_api.h"
#include "app/apps/remote-agent/api/event_stream.h"
#include "core/api/execute.h"
#include "core/api/parsers.h"
#include "core/error.h"

namespace dv::remoteagent {

void ConversationApi::Create(http::Context& c) {
    ConversationCreateRequest p;
    auto err = api::bodyParserVerify(c, p, "Remote Agent conversation create");
    api::execute(c, [this](const ConversationCreateRequest& v) { return conversations_->Create(v); }, p, err);
}

void ConversationApi::Page(http::Context& c) {
    std::optional<ConversationPageParams> p;
    api::ParseError err;
    try {
        if (!c.body().empty()) {
            nlohmann::json body = api::decodeBody(c);
            if (!body.is_null()) p = body.get<ConversationPageParams>();
        }
    } catch (...) {
        err = "Remote Agent conversation page参数解析失败";
    }
    api::execute(c, [this](const std::optional<ConversationPageParams>& v) { return conversations_->Page(v); }, p,
                 err);
}

void ConversationApi::Get(http::Context& c) {
    int64_t id = 0;
    auto err = api::idParser(c, id);
    api::execute(c, [this](int64_t v) { return conversations_->Get(v); }, id, err);
}

void ConversationApi::Pin(http::Context& c) {
    ConversationPinRequest p;
    auto err = api::bodyParserVerify(c, p, "Remote Agent conversation pin");
    api::execute(c, [this](const ConversationPinRequest& v) { return conversations_->Pin(v); }, p, err);
}

void ConversationApi::Rename(http::Context& c) {
    ConversationRenameRequest p;
    auto err = api::bodyParserVerify(c, p, "Remote Agent conversation rename");
    api::execute(c, [this](const ConversationRenameRequest& v) { return conversations_->Rename(v); }, p, err);
}

void ConversationApi::Delete(http::Context& c) {
    ConversationDeleteRequest p;
    auto err = api::bodyParserVerify(c, p, "Remote Agent conversation delete");
    api::execute(c, [this](const ConversationDeleteRequest& v) { return conversations_->Delete(v); }, p, err);
}

void ConversationApi::Send(http::Context& c) {
    SendMessageRequest p;
    auto err = api::bodyParserVerify(c, p, "Remote Agent conversation message");
    api::execute(c, [this](const SendMessageRequest& v) { return conversations_->Send(v); }, p, err);
}

void ConversationApi::Pause(http::Context& c) {
    ConversationTaskRequest p;
    auto err = api::bodyParserVerify(c, p, "Remote Agent task pause");
    api::execute(c, [this](const ConversationTaskRequest& v) { return conversations_->Pause(v); }, p, err);
}

void ConversationApi::Resume(http::Context& c) {
    ConversationTaskRequest p;
    auto err = api::bodyParserVerify(c, p, "Remote Agent task resume");
    api::execute(c, [this](const ConversationTaskRequest& v) { return conversations_->Resume(v); }, p, err);
}

void ConversationApi::Cancel(http::Context& c) {
    ConversationTaskRequest p;
    auto err = api::bodyParserVerify(c, p, "Remote Agent task cancel");
    api::execute(c, [this](const ConversationTaskRequest& v) { return conversations_->Cancel(v); }, p, err);
}

void ConversationApi::StartTakeover(http::Context& c) {
    ConversationTakeoverRequest p;
    auto err = api::bodyParser(c, p, "Remote Agent 微信接管");
    api::execute(c, [this](const ConversationTakeoverRequest& v) { return conversations_->StartTakeover(v); }, p, err);
}

void ConversationApi::StopTakeover(http::Context& c) {
    ConversationTakeoverRequest p;
    auto err = api::bodyParser(c, p, "Remote Agent 停止微信接管");
    api::execute(c, [this](const ConversationTakeoverRequest& v) { return conversations_->StopTakeover(v); }, p, err);
}

void ConversationApi::Stream(http::Context& c) {
    MessageStreamParams p;
    // A body that does not parse gets the default error answer (500, plain
    // text), not an envelope and not a stream.
    if (auto err = api::bodyParser(c, p, "Remote Agent message stream")) throw Error(*err, 500);
    setEventStreamHeaders(c);
    int64_t cursor = p.afterSequence;
    while (true) {
        MessageStreamEvent event;
        try {
            event = conversations_->Stream(p.messageId, cursor);
        } catch (const std::exception& e) {
            writeSSE(c, "error", {{"message", e.what()}});
            return;
        }
        for (const auto& chunk : event.chunks) {
            if (!writeSSE(c, "chunk", chunk)) return;
            cursor = chunk.Sequence;
        }
        if (isFinalMessageStatus(event.message.Status)) {
            writeSSE(c, "done", event.message);
            return;
        }
        if (!writeSSE(c, "status", event.message)) return;
        if (!c.waitFor(std::chrono::milliseconds(350))) return;
    }
}

namespace {

std::string agentTokenOf(const http::Context& c) { return bearerToken(c.header("Authorization")); }

// "waitSeconds": absent or not a number is 0; beyond 64 bits the nearest limit.
int64_t waitSecondsOf(const http::Context& c) {
    std::string text = c.query("waitSeconds");
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc::result_out_of_range)
        return !text.empty() && text.front() == '-' ? std::numeric_limits<int64_t>::min()
                                                    : std::numeric_limits<int64_t>::max();
    if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
    return v;
}

}  // namespace

namespace {

void answerPoll(http::Context& c, const PollOutcome& outcome) {
    api::execute(
        c,
        [](const PollOutcome& o) {
            if (o.error) throw Error(*o.error);
            return o.dispatch;
        },
        outcome, std::nullopt);
}

// A poll parked on its connection: no thread waits for it. Its answer goes
// out whole once it is settled; a client that leaves first takes its wait
// out of the parked ones.
class ParkedPoll : public http::AsyncBody {
public:
    ParkedPoll(ConversationService& conversations, std::shared_ptr<CommandWait> wait)
        : conversations_(conversations), wait_(std::move(wait)) {}
    void start(std::function<void()> wake) override { wait_->onSettled(std::move(wake)); }
    Pull pull(std::string&) override {
        Pull p;
        p.done = p.settled = wait_->outcome().has_value();
        return p;
    }
    void respond(http::Context& c) override { answerPoll(c, wait_->outcome().value_or(PollOutcome{})); }
    void finish(bool) override { conversations_.commandWaits().forget(wait_); }

private:
    ConversationService& conversations_;
    std::shared_ptr<CommandWait> wait_;
};

}  // namespace

void ConversationApi::NextCommand(http::Context& c) {
    NextCommandParams p;
    p.AgentToken = agentTokenOf(c);
    p.WaitSeconds = waitSecondsOf(c);
    ConversationService::PollStart start;
    try {
        start = conversations_->NextCommand(p);
    } catch (const std::exception& e) {
        return answerPoll(c, {std::nullopt, std::string(e.what())});
    }
    if (!start.wait) return answerPoll(c, {std::move(start.dispatch), std::nullopt});
    auto body = std::make_shared<ParkedPoll>(*conversations_, start.wait);
    if (!c.streamAsync(body)) http::driveHere(c, body);
}

void ConversationApi::Acknowledge(http::Context& c) {
    AcknowledgeCommandParams p;
    auto err = api::bodyParserVerify(c, p, "Remote Agent command acknowledgement");
    p.AgentToken = agentTokenOf(c);
    api::execute(c, [this](const AcknowledgeCommandParams& v) { return conversations_->Acknowledge(v); }, p, err);
}

void ConversationApi::CommandStatus(http::Context& c) {
    CommandStatusParams p;
    auto err = api::keyParser(c, "commandId", p.CommandID);
    p.AgentToken = agentTokenOf(c);
    api::execute(c, [this](const CommandStatusParams& v) { return conversations_->CommandStatus(v); }, p, err);
}

void ConversationApi::AppendChunks(http::Context& c) {
    MessageChunkUploadParams p;
    auto err = api::bodyParserVerify(c, p.Request, "Remote Agent message chunks");
    p.AgentToken = agentTokenOf(c);
    api::execute(c, [this](const MessageChunkUploadParams& v) { return conversations_->AppendChunks(v); }, p, err);
}

void ConversationApi::Complete(http::Context& c) {
    MessageResultParams p;
    auto err = api::bodyParserVerify(c, p.Request, "Remote Agent message result");
    p.AgentToken = agentTokenOf(c);
    api::execute(c, [this](const MessageResultParams& v) { return conversations_->Complete(v); }, p, err);
}

}  // namespace dv::remoteagent
