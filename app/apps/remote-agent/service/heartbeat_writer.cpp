/*
 * Gathers heartbeats submitted from many threads into batches that one background thread writes.
 * submit() queues a heartbeat, and run() takes the whole queue in one go, passes it to the write
 * callback without holding the lock, then tells the callers their results. The mutex guards the
 * queue, the stop flag and the commit count. record() is the blocking form, built on submit().
 */
#include "app/apps/remote-agent/service/heartbeat_writer.h"

#include <future>

#include "toolkit/thread_name.h"

namespace dv::remoteagent {

HeartbeatWriter::~HeartbeatWriter() {
    {
        // Set under the mutex, so that run() cannot miss the flag between testing its condition
        // and going to sleep.
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    queued_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void HeartbeatWriter::submit(HeartbeatWrite heartbeat, Done done) {
    std::call_once(started_, [this] {
        thread_ = std::jthread([this] {
            toolkit::nameThisThread("dv-hb-writer");
            run();
        });
    });
    bool first = false;
    {
        std::lock_guard lock(mu_);
        first = queue_.empty();
        queue_.push_back({std::move(heartbeat), std::move(done)});
    }
    // Later arrivals find the writer already told (or busy).
    if (first) queued_.notify_one();
}

// The callback refers to a promise on this stack frame, which get() keeps alive until the outcome
// is set. Without a hand-off, calling this from a Done callback would make the writer's thread
// wait for itself.
bool HeartbeatWriter::record(HeartbeatWrite heartbeat) {
    std::promise<bool> outcome;
    submit(std::move(heartbeat), [&outcome](bool written, std::exception_ptr error) {
        if (error) return outcome.set_exception(error);
        outcome.set_value(written);
    });
    return outcome.get_future().get();
}

uint64_t HeartbeatWriter::commits() const {
    std::lock_guard lock(mu_);
    return commits_;
}

std::size_t HeartbeatWriter::queued() const {
    std::lock_guard lock(mu_);
    return queue_.size();
}

void HeartbeatWriter::run() {
    std::unique_lock lock(mu_);
    auto due = std::chrono::steady_clock::now();
    while (true) {
        queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        // Drained before it stops: every caller is told.
        if (queue_.empty()) return;
        if (tick_.count() > 0) {
            // New arrivals do not end this wait, only the due time or a stop does. With a tick of
            // 100 ms and a batch begun at 0, a heartbeat that arrives at 30 ms is written at about
            // 100 ms.
            queued_.wait_until(lock, due, [&] { return stopping_; });
            due = std::chrono::steady_clock::now() + tick_;
        }
        std::vector<HeartbeatWrite> writes;
        std::vector<Done> dones;
        writes.reserve(queue_.size());
        dones.reserve(queue_.size());
        for (auto& p : queue_) {
            writes.push_back(std::move(p.heartbeat));
            dones.push_back(std::move(p.done));
        }
        queue_.clear();
        // Released for the write, so that submit() can go on queueing the next batch meanwhile.
        lock.unlock();
        std::vector<bool> written;
        std::exception_ptr error;
        try {
            written = write_(writes);
        } catch (...) {
            error = std::current_exception();
        }
        if (!error) {
            lock.lock();
            ++commits_;
            lock.unlock();
        }
        // An error of the transaction goes to every caller of the batch, ahead of a heartbeat's
        // own refusal. A result list shorter than the batch counts the rest as not written.
        auto tell = [dones = std::move(dones), writes = std::move(writes), written = std::move(written), error]() {
            for (size_t i = 0; i < dones.size(); ++i)
                dones[i](!error && i < written.size() && written[i], error ? error : writes[i].refused);
        };
        if (handOff_) handOff_(std::move(tell));
        else tell();
        lock.lock();
    }
}

}  // namespace dv::remoteagent
