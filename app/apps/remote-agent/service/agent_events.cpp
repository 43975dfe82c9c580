/*
 * Delivers agent changes to every open stream without making the publisher wait for a reader.
 * publish freezes one copy of the event with its JSON and appends it to each subscriber's queue,
 * then counts it towards a wake, at once or through the thread's open Batch. A single background
 * thread turns those counts into rounds of wakes, spaced by wakeEvery_ unless half a queue has
 * gathered. mu_ guards the subscribers and wakeMu_ the counts; the two are never held together,
 * and the readers' callbacks run under neither.
 */
#include "app/apps/remote-agent/service/agent_events.h"

#include <atomic>
#include <utility>
#include <vector>

#include "toolkit/json_text.h"
#include "toolkit/thread_name.h"

namespace dv::remoteagent {

namespace {
// 16 of 32 events: the other half is room for what arrives while the readers are being woken.
constexpr std::size_t kWakeEarlyAt = AgentEventQueue::kCapacity / 2;
}  // namespace

// agentEventJson writes the same members by hand; a change of names or order here has to be made
// there too.
void to_json(nlohmann::ordered_json& j, const AgentEvent& e) {
    j = nlohmann::ordered_json::object();
    j["action"] = e.action;
    j["agent"] = e.agent;
    if (!e.previousStatus.empty()) j["previousStatus"] = e.previousStatus;
}

std::string agentEventJson(const AgentEvent& e) {
    if (e.json) return *e.json;
    // to_json's bytes, written straight: every heartbeat makes one. Agent
    // texts are not always valid UTF-8; a stream must not fail on them.
    constexpr bool kReplace = true;
    std::string out;
    out.reserve(1024);
    out += "{\"action\":";
    // Invalid UTF-8 is replaced, where nlohmann's dump throws by default.
    toolkit::appendDumpedString(out, e.action, kReplace);
    out += ",\"agent\":";
    db::appendJsonText(out, e.agent, kReplace);
    if (!e.previousStatus.empty()) {
        out += ",\"previousStatus\":";
        toolkit::appendDumpedString(out, e.previousStatus, kReplace);
    }
    out += '}';
    return out;
}

void AgentEventQueue::append(std::shared_ptr<const AgentEvent> event) {
    std::lock_guard lock(mu_);
    // Drops before adding, so the queue never exceeds kCapacity.
    if (events_.size() >= kCapacity) events_.pop_front();
    events_.push_back(std::move(event));
}

void AgentEventQueue::wake() {
    std::function<void()> readerWake;
    {
        std::lock_guard lock(mu_);
        // Copied out and called without the lock: the callback may then use this queue, whose
        // mutex is not recursive. A wake already past this point still calls the old callback
        // after onWake replaces it.
        readerWake = readerWake_;
    }
    if (readerWake) readerWake();
}

void AgentEventQueue::onWake(std::function<void()> readerWake) {
    std::lock_guard lock(mu_);
    readerWake_ = std::move(readerWake);
}

std::shared_ptr<const AgentEvent> AgentEventQueue::tryPop() {
    std::lock_guard lock(mu_);
    if (events_.empty()) return nullptr;
    auto e = std::move(events_.front());
    events_.pop_front();
    return e;
}

// Appends to `out` without clearing it, so a caller that reuses its vector empties it first.
void AgentEventQueue::takeAll(std::vector<std::shared_ptr<const AgentEvent>>& out) {
    std::lock_guard lock(mu_);
    for (auto& e : events_) out.push_back(std::move(e));
    events_.clear();
}

std::size_t AgentEventQueue::size() const {
    std::lock_guard lock(mu_);
    return events_.size();
}

AgentEventBroker::Subscription AgentEventBroker::subscribe() {
    auto queue = std::make_shared<AgentEventQueue>();
    uint64_t id = 0;
    {
        std::unique_lock lock(mu_);
        // IDs start at 1 and are not reused, so a cancel can only erase its own entry.
        id = ++nextID_;
        subscribers_[id] = queue;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Copies of the cancel function share `done`, so the first call among them all does the work.
    // It captures the broker, which must outlive that call; the queue itself lives on as long as
    // someone holds it.
    return {queue, [this, id, done] {
                if (done->exchange(true)) return;
                std::unique_lock lock(mu_);
                subscribers_.erase(id);
            }};
}

// waker_ goes first: its destructor requests a stop and joins, and since both waits in wakeReaders
// take the stop token, it does not sit out the round's remaining time.
AgentEventBroker::~AgentEventBroker() = default;

namespace {
// The innermost open batch of this thread. Batches nest through outer_, so they must end in
// reverse order, on the thread that opened them.
thread_local AgentEventBroker::Batch* openBatch = nullptr;
}  // namespace

AgentEventBroker::Batch::Batch(AgentEventBroker& broker) : broker_(broker), outer_(openBatch) { openBatch = this; }

// Restores the outer batch, then reports what is still held as one count; a batch that published
// nothing wakes nobody.
AgentEventBroker::Batch::~Batch() {
    openBatch = outer_;
    if (held_ > 0) broker_.published(held_);
}

void AgentEventBroker::publish(const AgentEvent& event) {
    {
        // Shared, so publishers do not exclude each other: the map is only read, and each queue
        // has its own mutex.
        std::shared_lock lock(mu_);
        // Without subscribers nothing is copied or serialized, and the waker thread is not
        // started.
        if (subscribers_.empty()) return;
        auto shared = std::make_shared<AgentEvent>(event);
        if (!shared->json) shared->json = std::make_shared<const std::string>(agentEventJson(event));
        std::shared_ptr<const AgentEvent> frozen = std::move(shared);
        for (auto& [id, queue] : subscribers_) queue->append(frozen);
    }
    Batch* batch = openBatch;
    // A batch opened for another broker does not hold this one's events, even if a batch of this
    // broker is open further out.
    if (batch == nullptr || &batch->broker_ != this) return published(1);
    // The 32nd held event fills a queue that began empty, so the count goes out now and starts
    // again from 0.
    if (++batch->held_ < AgentEventQueue::kCapacity) return;
    published(std::exchange(batch->held_, 0));
}

void AgentEventBroker::published(std::size_t n) {
    // The thread starts with the first count, so a broker nobody listens to has none.
    std::call_once(wakerStarted_, [this] {
        waker_ = std::jthread([this](std::stop_token stop) {
            toolkit::nameThisThread("dv-agent-events");
            wakeReaders(stop);
        });
    });
    bool wake = false;
    {
        std::lock_guard lock(wakeMu_);
        bool first = !std::exchange(wakePending_, true);
        bool belowHalf = publishedSinceWake_ < kWakeEarlyAt;
        publishedSinceWake_ += n;
        // Notifies on the first event of a round and again when the count crosses half: from 15 to
        // 16 does, from 16 to 17 does not, as the waker has already been told.
        wake = first || (belowHalf && publishedSinceWake_ >= kWakeEarlyAt);
    }
    // A round already pending takes these events too: the waker, asleep until
    // it is due, is not disturbed unless half a queue is waiting.
    if (wake) wakeReady_.notify_one();
}

// Publishes that land while a round of wakes runs, or until the next round
// is due, are served by the next round; a reader woken with nothing new
// waits again.
void AgentEventBroker::wakeReaders(std::stop_token stop) {
    std::vector<std::shared_ptr<AgentEventQueue>> queues;
    // Already due, so the first round runs without delay.
    auto due = std::chrono::steady_clock::now();
    for (;;) {
        {
            std::unique_lock lock(wakeMu_);
            if (!wakeReady_.wait(lock, stop, [&] { return wakePending_; })) return;
            // Until the round is due or half a queue waits; a stop ends the
            // thread at once.
            wakeReady_.wait_until(lock, stop, due, [&] { return publishedSinceWake_ >= kWakeEarlyAt; });
            if (stop.stop_requested()) return;
            // Cleared before the queues are woken: an event that lands during the round sets it
            // again and gets a round of its own. Cleared afterwards, it would erase that event's
            // wake.
            wakePending_ = false;
            publishedSinceWake_ = 0;
        }
        // Measured from the start of this round. With 10 ms, an event 3 ms later waits about 7 ms
        // more, unless 16 events gather first.
        due = std::chrono::steady_clock::now() + wakeEvery_;
        {
            std::shared_lock lock(mu_);
            // Copied so that the wakes run without mu_: a callback may then cancel its
            // subscription, and a queue cancelled meanwhile stays alive until its wake is done.
            for (auto& [id, queue] : subscribers_) queues.push_back(queue);
        }
        for (auto& queue : queues) queue->wake();
        // Gives up the references before the next wait, which would otherwise keep cancelled
        // queues and their events alive.
        queues.clear();
    }
}

std::size_t AgentEventBroker::subscribers() const {
    std::shared_lock lock(mu_);
    return subscribers_.size();
}

}  // namespace dv::remoteagent
