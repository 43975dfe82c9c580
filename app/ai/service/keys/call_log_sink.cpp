#include "app/ai/service/keys/call_log_sink.h"

#include <atomic>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <algorithm>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ai/service/gateway_repository.h"
#include "app/ai/service/pricing.h"
#include "config/config.h"
#include "core/error.h"
#include "core/log.h"
#include "toolkit/thread_name.h"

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
        record = nlohmann::json(log).dump();
    } catch (const std::exception& e) {
        record = std::string("unprintable: ") + e.what();
    }
    log::error("AI 调用日志异步写入失败", {{"error", error}, {"callLog", record}});
}

namespace {

// One handed-over call: its log and, from the relay, its key usage.
struct Entry {
    CallLog log;
    std::optional<AccessTokenUsageRecord> usage;
};

int64_t pendingCostOf(const AccessTokenUsageRecord& u) {
    return u.Success ? std::clamp<int64_t>(u.EffectiveCostMicroUSD, 0, kMaxMicroUSD) : 0;
}

void reportUsageFailure(const std::string& error, const AccessTokenUsageRecord& u) {
    log::error(kUsageWriteFailed, {{"accessTokenId", std::to_string(u.TokenID)}, {"error", error}});
}

}  // namespace

// Shared with the writer thread, which may outlive the sink after a Close
// whose deadline passed.
struct AsyncCallLogSink::State : std::enable_shared_from_this<AsyncCallLogSink::State> {
    std::shared_ptr<GatewayRepository> repository;
    OptionsProvider optionsProvider;
    ErrorCallback onError;
    Retry retry;
    Clock clock;

    std::once_flag startOnce;
    std::shared_mutex lifecycleMu;  // Enqueue shared, Close exclusive
    std::atomic<bool> started{false};
    std::atomic<bool> closed{false};

    std::mutex mu;  // queue, writing, wakeAt, away, poked, stop, done, closeDeadline
    std::condition_variable wake;
    std::condition_variable finished;
    std::vector<Entry> queue;
    size_t capacity = 0;  // the configured queue size
    // The writer is in a write and takes what is queued when it comes back:
    // callers need not wake it.
    bool writing = false;
    size_t bound = 0;
    size_t batchSize = 0;
    // Queue length at which an Enqueue wakes the writer: a full batch; 1
    // while the database is away, so that records are held by the writer
    // rather than written (and lost) by their callers.
    size_t wakeAt = 1;
    bool away = false;  // the writer's last write found the database unreachable
    bool poked = false;  // wakeWriter() since the writer last woke
    bool stop = false;
    bool done = false;
    std::chrono::steady_clock::time_point closeDeadline = std::chrono::steady_clock::time_point::max();
    std::thread writer;
    std::atomic<size_t> heldCount{0};
    // Room kept in the writer's buffers between bursts, in batches.
    static constexpr size_t kKeptBatches = 8;

    // Spend of the calls handed over and not yet written, by key.
    mutable std::mutex pendingMu;
    std::unordered_map<int64_t, __int128> pending;
    std::atomic<bool> anyPending{false};

    void addPending(const Entry& e) {
        if (!e.usage || pendingCostOf(*e.usage) == 0) return;
        std::lock_guard lock(pendingMu);
        pending[e.usage->TokenID] += pendingCostOf(*e.usage);
        anyPending.store(true, std::memory_order_relaxed);
    }
    void removePending(const Entry& e) {
        if (!e.usage || pendingCostOf(*e.usage) == 0) return;
        std::lock_guard lock(pendingMu);
        auto it = pending.find(e.usage->TokenID);
        if (it == pending.end()) return;
        it->second -= pendingCostOf(*e.usage);
        if (it->second <= 0) pending.erase(it);
        anyPending.store(!pending.empty(), std::memory_order_relaxed);
    }

    bool reachable() {
        try {
            repository->Ping();
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    // The writer's list of logs for the repository, kept between writes: a
    // list of a few hundred logs is a fresh mapping of its own each time
    // otherwise, paid for again in page faults. Kept up to this many logs.
    static constexpr size_t kKeptLogs = 4096;
    std::vector<CallLog> writerLogs;

    // Writes entries [from, from + n) in one transaction, or throws. The logs
    // keep the identifiers they were given, so a retry inserts the same rows.
    void write(std::vector<Entry>& entries, size_t from, size_t n) {
        std::vector<CallLog> logs;
        write(entries, from, n, logs);
    }
    // The same through `logs` (left empty, its room kept).
    void write(std::vector<Entry>& entries, size_t from, size_t n, std::vector<CallLog>& logs) {
        logs.clear();
        logs.reserve(n);
        std::vector<AccessTokenUsageDelta> usage;
        std::unordered_map<int64_t, size_t> slot;
        for (size_t i = from; i < from + n; ++i) {
            logs.push_back(std::move(entries[i].log));
            if (const auto& u = entries[i].usage) {
                auto [it, fresh] = slot.try_emplace(u->TokenID, usage.size());
                if (fresh) usage.push_back(AccessTokenUsageDelta{.TokenID = u->TokenID});
                usage[it->second].add(*u);
            }
        }
        try {
            if (usage.empty())
                repository->CreateCallLogs(logs);
            else
                repository->RecordCalls(logs, usage);
        } catch (...) {
            // Back to their entries, with the identifiers they were given.
            for (size_t i = 0; i < n; ++i) entries[from + i].log = std::move(logs[i]);
            logs.clear();
            throw;
        }
        logs.clear();
        if (logs.capacity() > kKeptLogs) logs = {};
        for (size_t i = from; i < from + n; ++i) removePending(entries[i]);
    }

    // A record the database refused as such: logged and dropped; its key
    // usage is still written on its own.
    void dropRefused(Entry& e, const std::string& error) {
        if (onError) onError(error, e.log);
        if (e.usage) {
            AccessTokenUsageDelta u{.TokenID = e.usage->TokenID};
            u.add(*e.usage);
            try {
                std::vector<CallLog> none;
                repository->RecordCalls(none, {u});
            } catch (const std::exception& err) {
                reportUsageFailure(err.what(), *e.usage);
            }
        }
        removePending(e);
    }

    // Writes what is held: all of it in one transaction, so that a writer
    // that fell behind catches up with one commit; after a failure batch by
    // batch, and a failed batch record by record. False when the database
    // could not be reached: what was not written stays held.
    bool flushHeld(std::vector<Entry>& held, size_t batchSize, std::string& lostError) {
        if (held.empty()) return true;
        bool ok = true;
        size_t i = 0;
        if (held.size() > batchSize) {
            try {
                write(held, 0, held.size(), writerLogs);
                i = held.size();
            } catch (const std::exception& e) {
                lostError = e.what();
                ok = reachable();
            }
        }
        while (ok && i < held.size()) {
            size_t n = std::min(batchSize, held.size() - i);
            try {
                write(held, i, n, writerLogs);
                i += n;
                continue;
            } catch (const std::exception& e) {
                lostError = e.what();
            }
            if (!reachable()) {
                ok = false;
                break;
            }
            // One bad record must not cost the others: retry them one by one.
            size_t k = i;
            for (; k < i + n; ++k) {
                try {
                    write(held, k, 1);
                } catch (const std::exception& e) {
                    if (!reachable()) {
                        lostError = e.what();
                        ok = false;
                        break;
                    }
                    dropRefused(held[k], e.what());
                }
            }
            i = k;
        }
        held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(i));
        heldCount.store(held.size(), std::memory_order_relaxed);
        return ok;
    }

    // Moves what is queued to `held`, up to the bound (caller holds mu).
    void takeQueued(std::vector<Entry>& held) {
        if (held.empty() && queue.size() <= bound) {
            held.swap(queue);  // the queue goes on in held's emptied buffer
        } else {
            const size_t n = std::min(queue.size(), bound > held.size() ? bound - held.size() : 0);
            const auto end = queue.begin() + static_cast<std::ptrdiff_t>(n);
            std::move(queue.begin(), end, std::back_inserter(held));
            queue.erase(queue.begin(), end);
        }
        heldCount.store(held.size(), std::memory_order_relaxed);
    }

    void run(std::chrono::milliseconds interval) {
        std::vector<Entry> held;
        held.reserve(batchSize);
        auto nextTick = clock() + interval;
        bool boundLogged = false;
        auto pause = retry.first;
        std::chrono::steady_clock::time_point retryAt{};
        std::string lostError;
        std::unique_lock lock(mu);
        while (true) {
            wakeAt = away ? 1 : std::min(batchSize, capacity);
            // The clock's time to wait, on the steady clock.
            const auto until = std::chrono::steady_clock::now() + ((away ? retryAt : nextTick) - clock());
            wake.wait_until(lock, until,
                            [&] { return stop || poked || (queue.size() >= wakeAt && held.size() < bound); });
            poked = false;
            takeQueued(held);
            if (held.size() >= bound && !boundLogged) {
                boundLogged = true;
                log::error("AI 调用日志待写记录已达上限", {{"held", held.size()}, {"error", lostError}});
            }
            if (stop) break;
            auto now = clock();
            bool due = false;
            if (away) {
                due = now >= retryAt;
            } else {
                due = held.size() >= batchSize;
                if (now >= nextTick) {
                    // The tick keeps its own rhythm; a flush of a full batch
                    // does not move it.
                    while (nextTick <= now) nextTick += interval;
                    due = true;
                }
            }
            if (!due || held.empty()) continue;
            writing = true;
            lock.unlock();
            bool ok = flushHeld(held, batchSize, lostError);
            // A burst's buffer goes back once written: held and the queue
            // trade buffers, so each is cut down on its turn here.
            if (held.empty() && held.capacity() > kKeptBatches * batchSize) {
                std::vector<Entry>().swap(held);
                held.reserve(batchSize);
            }
            lock.lock();
            writing = false;
            if (ok) {
                if (away) log::info("AI 调用日志恢复写入", {{"held", held.size()}});
                away = boundLogged = false;
                pause = retry.first;
            } else {
                if (!away) log::error("AI 调用日志写入暂停：数据库不可达", {{"error", lostError}, {"held", held.size()}});
                away = true;
                retryAt = clock() + pause;
                pause = std::min(pause * 2, retry.last);
            }
        }
        // Final drain: everything still queued goes out now, in one
        // transaction (the repository splits it to the database's parameter
        // limit), and again with pauses until the shutdown deadline if the
        // database is away.
        std::move(queue.begin(), queue.end(), std::back_inserter(held));
        queue.clear();
        auto deadline = closeDeadline;
        lock.unlock();
        while (!held.empty()) {
            if (flushHeld(held, batchSize, lostError)) break;
            if (std::chrono::steady_clock::now() + pause >= deadline) {
                for (auto& e : held) {
                    if (onError) onError(lostError, e.log);
                    if (e.usage) reportUsageFailure(lostError, *e.usage);
                    removePending(e);
                }
                held.clear();
                break;
            }
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, retry.last);
        }
        heldCount.store(0, std::memory_order_relaxed);
        lock.lock();
        done = true;
        finished.notify_all();
    }

    void start() {
        AsyncLogOptions o = optionsProvider ? optionsProvider() : AsyncLogOptions{};
        if (o.QueueSize <= 0) o.QueueSize = 2048;
        if (o.BatchSize <= 0) o.BatchSize = 100;
        if (o.FlushInterval.count() <= 0) o.FlushInterval = std::chrono::milliseconds(1000);
        capacity = static_cast<size_t>(o.QueueSize);
        batchSize = static_cast<size_t>(o.BatchSize);
        bound = retry.bound > 0 ? retry.bound : std::max<size_t>(capacity * 32, 65536);
        queue.reserve(std::min<size_t>(capacity, 65536));
        wakeAt = std::min(batchSize, capacity);
        started = true;
        writer = std::thread([self = shared_from_this(), every = o.FlushInterval] {
            toolkit::nameThisThread("dv-call-log");
            self->run(every);
        });
    }

    // After a push (caller holds mu): a full batch wakes the writer.
    void queued() {
        if (!writing && queue.size() >= wakeAt) wake.notify_one();
    }

    void enqueue(Entry e) {
        std::shared_lock life(lifecycleMu);
        if (closed) throw Error(kCallLogQueueClosed);
        std::call_once(startOnce, [&] { start(); });
        addPending(e);
        std::vector<Entry> taken;
        {
            std::lock_guard lock(mu);
            if (queue.size() < capacity) {
                queue.push_back(std::move(e));
                queued();
                return;
            }
            // Queue full: this caller pays for one write instead of losing the
            // record, and takes up to a queue size of the newest records
            // along, so that the next callers find room again rather than
            // each writing alone in turn (while the database is away they
            // would only fail with it).
            if (!away) {
                const size_t n = std::min(queue.size(), capacity);
                const auto from = queue.end() - static_cast<std::ptrdiff_t>(n);
                taken.reserve(n + 1);
                std::move(from, queue.end(), std::back_inserter(taken));
                queue.erase(from, queue.end());
            }
        }
        const size_t others = taken.size();
        taken.push_back(std::move(e));
        try {
            write(taken, 0, taken.size());
            return;
        } catch (const std::exception& err) {
            if (others == 0) failOwn(taken.back(), err.what());
        }
        // The others go back to the writer, which has its own way with a
        // failed batch; this caller's record is tried alone.
        {
            std::lock_guard lock(mu);
            queue.insert(queue.begin(), std::make_move_iterator(taken.begin()),
                         std::make_move_iterator(taken.begin() + static_cast<std::ptrdiff_t>(others)));
            wake.notify_one();
        }
        taken.erase(taken.begin(), taken.begin() + static_cast<std::ptrdiff_t>(others));
        try {
            write(taken, 0, 1);
        } catch (const std::exception& err) {
            failOwn(taken.back(), err.what());
        }
    }

    // A push that waits for nothing but the queue's lock.
    bool offer(CallLog& log, const AccessTokenUsageRecord& usage) {
        std::shared_lock life(lifecycleMu);
        if (closed || !started) return false;
        Entry e{std::move(log), usage};
        addPending(e);  // before the push, as enqueue: admission never misses it
        {
            std::lock_guard lock(mu);
            if (queue.size() < capacity) {
                queue.push_back(std::move(e));
                queued();
                return true;
            }
        }
        removePending(e);
        log = std::move(e.log);
        return false;
    }

    // The caller's own write failed: reported, and rethrown so that the
    // caller still records the usage (see EnqueueCall).
    [[noreturn]] void failOwn(Entry& e, const std::string& error) {
        removePending(e);
        if (onError) onError(error, e.log);
        throw Error(error);
    }
};

AsyncCallLogSink::AsyncCallLogSink(std::shared_ptr<GatewayRepository> repository, OptionsProvider options,
                                   ErrorCallback onError)
    : AsyncCallLogSink(std::move(repository), std::move(options), std::move(onError), Retry{}) {}

AsyncCallLogSink::AsyncCallLogSink(std::shared_ptr<GatewayRepository> repository, OptionsProvider options,
                                   ErrorCallback onError, Retry retry, Clock clock)
    : state_(std::make_shared<State>()) {
    state_->repository = std::move(repository);
    state_->optionsProvider = std::move(options);
    state_->onError = std::move(onError);
    state_->retry = retry;
    state_->clock = clock ? std::move(clock) : Clock(std::chrono::steady_clock::now);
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
    if (finished) {
        s.writer.join();
    } else {
        // Still writing past its deadline: let it finish with its own state.
        s.writer.detach();
    }
}

bool AsyncCallLogSink::started() const { return state_->started; }
size_t AsyncCallLogSink::held() const { return state_->heldCount.load(std::memory_order_relaxed); }

void AsyncCallLogSink::wakeWriter() {
    std::lock_guard lock(state_->mu);
    state_->poked = true;
    state_->wake.notify_all();
}

void AsyncCallLogSink::Enqueue(CallLog log) { state_->enqueue(Entry{std::move(log), std::nullopt}); }

void AsyncCallLogSink::EnqueueCall(CallLog log, const AccessTokenUsageRecord& usage) {
    state_->enqueue(Entry{std::move(log), usage});
}

bool AsyncCallLogSink::offerCall(CallLog& log, const AccessTokenUsageRecord& usage) {
    return state_->offer(log, usage);
}

int64_t AsyncCallLogSink::pendingCostMicroUSD(int64_t tokenId) const {
    auto& s = *state_;
    if (!s.anyPending.load(std::memory_order_relaxed)) return 0;
    std::lock_guard lock(s.pendingMu);
    auto it = s.pending.find(tokenId);
    if (it == s.pending.end()) return 0;
    return it->second >= kMaxMicroUSD ? kMaxMicroUSD : static_cast<int64_t>(it->second);
}

void AsyncCallLogSink::Close(std::chrono::steady_clock::time_point deadline) {
    auto holder = state_;  // keeps the state alive while waiting
    auto& s = *holder;
    {
        std::unique_lock life(s.lifecycleMu);
        if (s.closed.exchange(true) || !s.started) return;
        std::lock_guard lock(s.mu);
        s.closeDeadline = deadline;
        s.stop = true;
        s.wake.notify_all();
    }
    std::unique_lock lock(s.mu);
    if (!s.finished.wait_until(lock, deadline, [&] { return s.done; })) throw Error(kDeadlineExceeded);
}

}  // namespace dv::ai
