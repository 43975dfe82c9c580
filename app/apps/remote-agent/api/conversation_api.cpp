/*
 * Connects the conversation routes and the agent's command routes to one ConversationService,
 * mostly by parsing a request and running one service call through api::execute. Two routes hold
 * their connection open instead. MessageOutputStream repeats a cycle of reading, writing and
 * pausing until the message reaches a final status, and WaitingPoll makes one claim and then parks
 * until a command wait settles. Both submit their service reads to the shared waitReads() and
 * exchange results through a mutex-guarded object owned jointly with the job, because a job may
 * finish after its connection has gone.
 */
#include "app/apps/remote-agent/api/conversation_api.h"

#include <charconv>
#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>

#include "app/apps/remote-agent/api/agent_api.h"
#include "app/apps/remote-agent/api/event_stream.h"
#include "core/api/execute.h"
#include "core/api/parsers.h"
#include "core/error.h"
#include "core/http/shutdown.h"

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
            // An empty or null body leaves p unset, so the service can tell missing parameters
            // from given ones.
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

namespace {

// Counted from the end of a write, not from the start of a read, so a slow read or a slow client
// stretches the cycle instead of piling up polls.
constexpr auto kStreamPollPause = std::chrono::milliseconds(350);

// The frames of one poll of a message stream, the cursor after them, and
// whether the stream ends with them.
struct StreamPoll {
    std::string frames;
    int64_t cursor = 0;
    bool last = false;
};

// Makes one service read and turns it into frames, keeping no state of its own: the caller passes
// the returned cursor into the next poll.
StreamPoll pollMessageStream(ConversationService& conversations, int64_t messageId, int64_t cursor) {
    StreamPoll poll{.frames = {}, .cursor = cursor};
    MessageStreamEvent event;
    try {
        event = conversations.Stream(messageId, cursor);
    } catch (const std::exception& e) {
        // The answer has already been set up as an event stream, so a failure can be told only as
        // a frame. It also ends the stream, with the cursor unchanged.
        poll.frames = sseEvent("error", {{"message", e.what()}});
        poll.last = true;
        return poll;
    }
    for (const auto& chunk : event.chunks) {
        poll.frames += sseEvent("chunk", chunk);
        // The last chunk's Sequence becomes the cursor, which relies on chunks arriving in
        // ascending order. From cursor 4, chunks 5 and 6 move it to 6; a poll without chunks
        // leaves it at 4.
        poll.cursor = chunk.Sequence;
    }
    poll.last = isFinalMessageStatus(event.message.Status);
    // Sent after the chunks, so a client that sees "done" has already been given the output read
    // with it. A poll without new chunks still sends a "status" frame.
    poll.frames += sseEvent(poll.last ? "done" : "status", event.message);
    return poll;
}

// A message-output stream written by its connection's I/O thread. A poll's
// reads run on the shared stream readers and hand their frames over with a
// wake; the pause after they went out is the connection's timer, so between
// polls the stream holds no thread. Shutdown ends it.
class MessageOutputStream : public http::AsyncBody {
public:
    MessageOutputStream(ConversationService& conversations, int64_t messageId, int64_t cursor)
        : conversations_(conversations),
          registration_(conversations.waitReads()),
          messageId_(messageId),
          cursor_(cursor),
          read_(std::make_shared<Read>()) {}

    void start(std::function<void()> wake) override {
        // The wake must be in place before poll() submits the job, since the job calls it when it
        // finishes.
        read_->wake = wake;
        onShutdown_.emplace(dv::shutdown::token(), std::move(wake));
        poll();
    }
    // Advances the cycle by one step per call. While a read is under way the returned Pull has
    // neither a timer nor an end, so the read's wake, or shutdown, is what brings the next call.
    Pull pull(std::string& out) override {
        Pull p;
        if (dv::shutdown::requested()) {
            p.done = true;
            return p;
        }
        switch (phase_) {
        case Phase::Reading: {
            std::lock_guard lock(read_->mu);
            // Pulled before the read finished: nothing to send yet, and the phase stays as it is.
            if (!read_->result) return p;
            out = std::move(read_->result->frames);
            cursor_ = read_->result->cursor;
            p.done = read_->result->last;
            // Emptied so that the next round does not take the old frames for its own result.
            read_->result.reset();
            phase_ = Phase::Writing;
            return p;
        }
        case Phase::Writing:
            // Pulled again once the frames are written: the pause starts now.
            pollAt_ = Clock::now() + kStreamPollPause;
            phase_ = Phase::Pausing;
            p.wakeAt = pollAt_;
            return p;
        case Phase::Pausing:
            // Woken too early, the stream asks for the same deadline again, so extra wakes do not
            // shorten the pause.
            if (Clock::now() < pollAt_) {
                p.wakeAt = pollAt_;
                return p;
            }
            poll();
            return p;
        }
        return p;
    }
    // Only the shutdown callback is removed. A read still running is not stopped; it completes
    // into the shared Read.
    void finish(bool) override { onShutdown_.reset(); }

private:
    // Reading ends when the job delivers a result, Writing when the connection pulls again, and
    // Pausing when the timer is reached. Phase and cursor are changed only from start and pull,
    // never by the job, and so need no lock.
    enum class Phase { Reading, Writing, Pausing };
    // Shared with a read under way, which may end after the stream.
    struct Read {
        std::mutex mu;
        std::optional<StreamPoll> result;
        std::function<void()> wake;
    };

    // Starts the next read. The job captures copies and the shared Read but not this object, so
    // the stream may be destroyed meanwhile. The service is captured by reference and must outlive
    // the submitted jobs.
    void poll() {
        phase_ = Phase::Reading;
        conversations_.waitReads().submit(
            [read = read_, &conversations = conversations_, messageId = messageId_, cursor = cursor_] {
                StreamPoll result = pollMessageStream(conversations, messageId, cursor);
                std::lock_guard lock(read->mu);
                read->result = std::move(result);
                // Runs with mu held, so the wake must only signal: a pull made from inside it
                // would lock mu a second time on the same thread.
                read->wake();
            });
    }

    ConversationService& conversations_;
    WaitReads::StreamRegistration registration_;
    const int64_t messageId_;
    int64_t cursor_;
    Phase phase_ = Phase::Reading;
    Clock::time_point pollAt_;
    std::shared_ptr<Read> read_;
    std::optional<std::stop_callback<std::function<void()>>> onShutdown_;
};

}  // namespace

void ConversationApi::Stream(http::Context& c) {
    MessageStreamParams p;
    // A body that does not parse gets the default error answer (500, plain
    // text), not an envelope and not a stream.
    if (auto err = api::bodyParser(c, p, "Remote Agent message stream")) throw Error(*err, 500);
    setEventStreamHeaders(c);
    // The client's afterSequence is the starting cursor, so a client that reconnects with the last
    // Sequence it saw continues from there.
    auto body = std::make_shared<MessageOutputStream>(*conversations_, p.messageId, p.afterSequence);
    if (!c.streamAsync(body)) http::driveHere(c, body);
}

namespace {

std::string agentTokenOf(const http::Context& c) { return bearerToken(c.header("Authorization")); }

// "waitSeconds": absent or not a number is 0; beyond 64 bits the nearest limit.
int64_t waitSecondsOf(const http::Context& c) {
    std::string text = c.query("waitSeconds");
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars leaves v untouched when the number does not fit, so the sign of the text has to
    // choose the limit.
    if (ec == std::errc::result_out_of_range)
        return !text.empty() && text.front() == '-' ? std::numeric_limits<int64_t>::min()
                                                    : std::numeric_limits<int64_t>::max();
    // The whole text must be a number: "30s" gives 0, and so does "+5", since from_chars takes no
    // plus sign. "-5" passes through as -5; the value is not limited to a sensible range here.
    if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
    return v;
}

}  // namespace

namespace {

void answerPoll(http::Context& c, const PollOutcome& outcome) {
    api::execute(
        c,
        [](const PollOutcome& o) {
            // Thrown inside the handler, so a failed claim is answered the way execute answers any
            // handler's exception.
            if (o.error) throw Error(*o.error);
            return o.dispatch;
        },
        outcome, std::nullopt);
}

// A poll that waits on its connection: its first claim runs on the shared
// wait readers, and a poll that found nothing parks, holding no thread. Its
// answer goes out whole once it is settled; a client that leaves first takes
// its wait out of the parked ones.
class WaitingPoll : public http::AsyncBody {
public:
    WaitingPoll(ConversationService& conversations, NextCommandParams params)
        : conversations_(conversations), params_(std::move(params)), state_(std::make_shared<State>()) {}
    // Submits the first claim and returns at once. The job works on copies and the shared State,
    // not on this object, so it may outlast the poll.
    void start(std::function<void()> wake) override {
        conversations_.waitReads().submit(
            [&conversations = conversations_, params = params_, state = state_, wake = std::move(wake)]() mutable {
                PollOutcome now;
                std::shared_ptr<CommandWait> wait;
                try {
                    auto start = conversations.NextCommand(params);
                    now.dispatch = std::move(start.dispatch);
                    wait = std::move(start.wait);
                } catch (const std::exception& e) {
                    // Kept as text and not rethrown: the job runs away from the request, and
                    // respond raises it again there.
                    now.error = e.what();
                }
                std::unique_lock lock(state->mu);
                // finish sets ended under the same mutex, which settles the race with a leaving
                // client: either finish finds the stored wait and forgets it, or this job sees
                // ended and forgets it here.
                if (state->ended) {
                    // The client left while the claim ran.
                    if (wait) conversations.commandWaits().forget(wait);
                    return;
                }
                if (!wait) {
                    // No wait means the claim is decided, with a dispatch or an error. The outcome
                    // is stored before the wake, and the lock released first, because the pull
                    // that follows takes mu to read it.
                    state->outcome = std::move(now);
                    lock.unlock();
                    return wake();
                }
                // Stored before the wake is registered, so a pull caused by the settling can
                // already find the wait. Registration happens outside the lock for the same reason
                // as the wake above.
                state->wait = wait;
                lock.unlock();
                wait->onSettled(std::move(wake));
            });
    }
    // No bytes go out piecemeal; once an outcome exists, done and settled are set together and
    // respond writes the whole answer.
    Pull pull(std::string&) override {
        Pull p;
        p.done = p.settled = outcome().has_value();
        return p;
    }
    void respond(http::Context& c) override { answerPoll(c, outcome().value_or(PollOutcome{})); }
    void finish(bool) override {
        std::lock_guard lock(state_->mu);
        state_->ended = true;
        if (state_->wait) conversations_.commandWaits().forget(state_->wait);
    }

private:
    // Shared with the first claim, which may end after the client left.
    struct State {
        std::mutex mu;
        std::optional<PollOutcome> outcome;  // settled without parking
        std::shared_ptr<CommandWait> wait;
        bool ended = false;
    };
    // Looks in both places an answer can be: the claim's own outcome first, then the parked wait.
    // Before the claim has returned neither exists, and the result is empty.
    std::optional<PollOutcome> outcome() const {
        std::lock_guard lock(state_->mu);
        if (state_->outcome) return state_->outcome;
        return state_->wait ? state_->wait->outcome() : std::nullopt;
    }

    ConversationService& conversations_;
    const NextCommandParams params_;
    std::shared_ptr<State> state_;
};

}  // namespace

// There is no body to parse: the token comes from the header and the wait from the query. A claim
// the service refuses by throwing therefore appears as the poll's outcome, not as a parse error.
void ConversationApi::NextCommand(http::Context& c) {
    NextCommandParams p;
    p.AgentToken = agentTokenOf(c);
    p.WaitSeconds = waitSecondsOf(c);
    auto body = std::make_shared<WaitingPoll>(*conversations_, std::move(p));
    if (!c.streamAsync(body)) http::driveHere(c, body);
}

void ConversationApi::Acknowledge(http::Context& c) {
    AcknowledgeCommandParams p;
    auto err = api::bodyParserVerify(c, p, "Remote Agent command acknowledgement");
    // Set after the parse, because the body was read into p itself: the header's token replaces
    // whatever the parse left there.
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
    // The body fills p.Request only, so the token beside it comes from the header alone, as in
    // Complete.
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
