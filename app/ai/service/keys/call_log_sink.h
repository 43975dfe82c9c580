#pragma once
// The call-log writer: request threads hand over one call log each, with the
// key usage of the same call, without waiting; one background task writes
// them in batches, each write's logs and the summed usage of its keys in one
// transaction. Woken by a full batch or the tick, it takes everything queued
// at once, so a writer that fell behind catches up in one commit. The queue
// holds up to the configured queue size. A full queue makes the caller write
// its own record, so no record is dropped for lack of room, with up to a
// queue size of the records queued, so the next callers find room again
// instead of queueing to write one record each. When the database cannot be
// reached the writer keeps what it holds and tries again with growing
// pauses, up to a bound that it logs when reached; a record the database
// refuses as such is dropped and logged.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/ai/model/ai_models.h"
#include "app/ai/service/gateway_repository.h"

namespace dv::ai {

class CallLogSink {
public:
    virtual ~CallLogSink() = default;
    // Stops accepting records and waits until everything queued is written,
    // or throws "context deadline exceeded" when `deadline` comes first (the
    // writer then finishes in the background).
    virtual void Close(std::chrono::steady_clock::time_point deadline) = 0;
    // Queues the record, or inserts it at once, with what is queued, when the
    // queue is full (and throws that insert's error). Throws "调用日志队列已关闭"
    // after Close.
    virtual void Enqueue(CallLog log) = 0;
    // Enqueue with the key usage of the same call: the log and the usage are
    // written in one transaction. Throws as Enqueue.
    virtual void EnqueueCall(CallLog log, const AccessTokenUsageRecord& usage) = 0;
    // EnqueueCall when it cannot block: queues the call if there is room now
    // (its spend counts as pending at once) and returns true; false, with
    // `log` untouched, when the queue is full, closed or not started yet.
    virtual bool offerCall(CallLog& log, const AccessTokenUsageRecord& usage) = 0;
    // The spend (micro-USD) of the key's calls handed over and not yet
    // written, for admission to add to what the database holds.
    virtual int64_t pendingCostMicroUSD(int64_t tokenId) const = 0;
};

struct AsyncLogOptions {
    int64_t QueueSize = 0;
    int64_t BatchSize = 0;
    std::chrono::milliseconds FlushInterval{0};
};

// From the `ai` section of the configuration as it stands now.
AsyncLogOptions callLogOptionsFromConfig();
// The group's error report: "AI 调用日志异步写入失败" with the error and the
// whole record, so that a call whose log could not be stored is still on file.
void reportCallLogFailure(const std::string& error, const CallLog& log);

inline constexpr const char* kCallLogQueueClosed = "调用日志队列已关闭";
inline constexpr const char* kUsageWriteFailed = "AI 计费用量写入失败";
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

class AsyncCallLogSink : public CallLogSink {
public:
    using OptionsProvider = std::function<AsyncLogOptions()>;
    using ErrorCallback = std::function<void(const std::string& error, const CallLog& log)>;

    AsyncCallLogSink(std::shared_ptr<GatewayRepository> repository, OptionsProvider options = callLogOptionsFromConfig,
                     ErrorCallback onError = reportCallLogFailure);
    ~AsyncCallLogSink() override;

    // Retry pauses while the database cannot be reached: from `first`,
    // doubled up to `last`. Records held beyond `bound` are not taken from
    // the queue (callers then write their own, and lose them while the
    // database is away).
    struct Retry {
        std::chrono::milliseconds first{100};
        std::chrono::milliseconds last{5000};
        size_t bound = 0;  // 0: 32 times the queue size, at least 65536
    };
    // The writer's time for its tick and its retry pauses; the steady clock
    // unless a test moves one of its own (and then calls wakeWriter()).
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    AsyncCallLogSink(std::shared_ptr<GatewayRepository> repository, OptionsProvider options, ErrorCallback onError,
                     Retry retry, Clock clock = nullptr);

    void Close(std::chrono::steady_clock::time_point deadline) override;
    void Enqueue(CallLog log) override;
    void EnqueueCall(CallLog log, const AccessTokenUsageRecord& usage) override;
    bool offerCall(CallLog& log, const AccessTokenUsageRecord& usage) override;
    int64_t pendingCostMicroUSD(int64_t tokenId) const override;

    bool started() const;
    // Records taken from the queue and not yet written.
    size_t held() const;
    // Has the writer look at its clock again now (after a test moved it).
    void wakeWriter();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace dv::ai
