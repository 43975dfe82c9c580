/*
 * Moves call logs from request threads to one writer thread that stores them in batches. Enqueue()
 * starts the writer on first use and pushes to a bounded queue; run() gathers records and flushes
 * when a batch is full, a tick passes or the sink stops. Close() shuts the entrance, asks for the
 * last drain and waits for done. Both sides share State, whose queue, stop and done are guarded by
 * mu, while database writes run with mu released.
 */
#include "app/ai/service/call_log_sink.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ai/service/gateway_repository.h"
#include "config/config.h"
#include "core/error.h"
#include "core/log.h"

namespace dv::ai {

AsyncLogOptions callLogOptionsFromConfig() {
    AsyncLogOptions o;
    if (auto cfg = config::get()) {
        o.QueueSize = cfg->ai.logQueueSize;
        o.BatchSize = cfg->ai.logBatchSize;
        o.FlushInterval = std::chrono::milliseconds(cfg->ai.logFlushIntervalMs);
    }
    return o;
}

void reportCallLogFailure(const std::string& error, const CallLog& log) {
    std::string record;
    try {
        // dump() throws on text that is not valid UTF-8; the error is then logged with the reason
        // in place of the record.
        record = nlohmann::json(log).dump();
    } catch (const std::exception& e) {
        record = std::string("unprintable: ") + e.what();
    }
    log::error("AI 调用日志异步写入失败", {{"error", error}, {"callLog", record}});
}

// Shared with the writer thread, which may outlive the sink after a Close
// whose deadline passed.
struct AsyncCallLogSink::State : std::enable_shared_from_this<AsyncCallLogSink::State> {
    std::shared_ptr<GatewayRepository> repository;
    OptionsProvider optionsProvider;
    ErrorCallback onError;

    std::once_flag startOnce;
    // Enqueue holds its share from the closed check to the push, so Close cannot set stop in
    // between and leave a record queued after the final drain.
    std::shared_mutex lifecycleMu;  // Enqueue shared, Close exclusive
    std::atomic<bool> started{false};
    std::atomic<bool> closed{false};

    std::mutex mu;  // queue, stop, done
    std::condition_variable wake;
    std::condition_variable finished;
    std::deque<CallLog> queue;
    size_t capacity = 0;
    bool stop = false;
    bool done = false;
    std::thread writer;

    void insertOne(const CallLog& log) {
        std::vector<CallLog> one{log};
        repository->CreateCallLogs(one);
    }

    void flush(std::vector<CallLog>& batch) {
        if (batch.empty()) return;
        try {
            repository->CreateCallLogs(batch);
        } catch (const std::exception&) {
            // One bad record must not cost the others: retry them one by one.
            for (const auto& log : batch) {
                try {
                    insertOne(log);
                } catch (const std::exception& e) {
                    // A record that fails alone is reported and dropped; the loop goes on to the
                    // next.
                    if (onError) onError(e.what(), log);
                }
            }
        }
        batch.clear();
    }

    void run(size_t batchSize, std::chrono::milliseconds interval) {
        std::vector<CallLog> batch;
        batch.reserve(batchSize);
        auto nextTick = std::chrono::steady_clock::now() + interval;
        std::unique_lock lock(mu);
        while (true) {
            // Wakes for new records, a stop or the tick. With a batch size of 100, 30 records
            // moved to batch leave the queue empty, so the thread sleeps until the tick flushes
            // them.
            wake.wait_until(lock, nextTick, [&] { return stop || !queue.empty(); });
            if (stop) break;
            auto now = std::chrono::steady_clock::now();
            // If nextTick was 5000 with an interval of 1000 and it is now 7200, the next one is
            // 8000: missed ticks are skipped, not made up.
            if (now >= nextTick) {
                // The tick keeps its own rhythm; a flush of a full batch does
                // not move it.
                while (nextTick <= now) nextTick += interval;
                lock.unlock();
                flush(batch);
                lock.lock();
                continue;
            }
            while (!queue.empty() && batch.size() < batchSize) {
                batch.push_back(std::move(queue.front()));
                queue.pop_front();
            }
            if (batch.size() >= batchSize) {
                lock.unlock();
                flush(batch);
                lock.lock();
            }
        }
        // Final drain: everything still queued goes out now (the repository
        // splits it to the database's parameter limit).
        while (!queue.empty()) {
            batch.push_back(std::move(queue.front()));
            queue.pop_front();
        }
        lock.unlock();
        flush(batch);
        lock.lock();
        // Set only after the last flush, under mu, so that a waiting Close learns that the inserts
        // were attempted, not merely that the queue is empty.
        done = true;
        finished.notify_all();
    }

    void start() {
        AsyncLogOptions o = optionsProvider ? optionsProvider() : AsyncLogOptions{};
        // run() needs positive values: a zero interval would never move nextTick past now, and a
        // zero batch size would take nothing from the queue.
        if (o.QueueSize <= 0) o.QueueSize = 2048;
        if (o.BatchSize <= 0) o.BatchSize = 100;
        if (o.FlushInterval.count() <= 0) o.FlushInterval = std::chrono::milliseconds(1000);
        capacity = static_cast<size_t>(o.QueueSize);
        started = true;
        // The thread's copy of the shared pointer keeps State alive after the sink is gone.
        writer = std::thread([self = shared_from_this(), batch = static_cast<size_t>(o.BatchSize),
                              every = o.FlushInterval] { self->run(batch, every); });
    }
};

AsyncCallLogSink::AsyncCallLogSink(std::shared_ptr<GatewayRepository> repository, OptionsProvider options,
                                   ErrorCallback onError)
    : state_(std::make_shared<State>()) {
    state_->repository = std::move(repository);
    state_->optionsProvider = std::move(options);
    state_->onError = std::move(onError);
}

AsyncCallLogSink::~AsyncCallLogSink() {
    try {
        Close(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    } catch (const std::exception&) {
    }
    auto& s = *state_;
    if (!s.writer.joinable()) return;
    bool finished;
    {
        std::lock_guard lock(s.mu);
        finished = s.done;
    }
    // A std::thread destroyed while joinable ends the program, so it is joined or detached here.
    if (finished) {
        s.writer.join();
    } else {
        // Still writing past its deadline: let it finish with its own state.
        s.writer.detach();
    }
}

bool AsyncCallLogSink::started() const { return state_->started; }

void AsyncCallLogSink::Enqueue(CallLog log) {
    auto& s = *state_;
    std::shared_lock life(s.lifecycleMu);
    if (s.closed) throw Error(kCallLogQueueClosed);
    // If reading the options throws, call_once leaves the flag unset and the next Enqueue tries
    // again.
    std::call_once(s.startOnce, [&] { s.start(); });
    {
        std::lock_guard lock(s.mu);
        if (s.queue.size() < s.capacity) {
            s.queue.push_back(std::move(log));
            s.wake.notify_one();
            return;
        }
    }
    // Queue full: this caller pays for one insert instead of losing the record.
    try {
        s.insertOne(log);
    } catch (const std::exception& e) {
        if (s.onError) s.onError(e.what(), log);
        throw;
    }
}

void AsyncCallLogSink::Close(std::chrono::steady_clock::time_point deadline) {
    auto holder = state_;  // keeps the state alive while waiting
    auto& s = *holder;
    {
        std::unique_lock life(s.lifecycleMu);
        // A second Close returns at once, even while the first is still waiting; a sink that never
        // started has nothing to drain.
        if (s.closed.exchange(true) || !s.started) return;
        std::lock_guard lock(s.mu);
        s.stop = true;
        s.wake.notify_all();
    }
    std::unique_lock lock(s.mu);
    if (!s.finished.wait_until(lock, deadline, [&] { return s.done; })) throw Error(kDeadlineExceeded);
}

}  // namespace dv::ai
