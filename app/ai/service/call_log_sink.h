#pragma once
// The call-log writer: request threads hand over one call log each without
// waiting; one background task inserts them in batches. A full queue makes
// the caller insert its own record, so no record is dropped for lack of room.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/ai/model/ai_models.h"

namespace dv::ai {

class GatewayRepository;

class CallLogSink {
public:
    virtual ~CallLogSink() = default;
    // Stops accepting records and waits until everything queued is written,
    // or throws "context deadline exceeded" when `deadline` comes first (the
    // writer then finishes in the background).
    virtual void Close(std::chrono::steady_clock::time_point deadline) = 0;
    // Queues the record, or inserts it at once when the queue is full (and
    // throws that insert's error). Throws "调用日志队列已关闭" after Close.
    virtual void Enqueue(CallLog log) = 0;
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
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

class AsyncCallLogSink : public CallLogSink {
public:
    using OptionsProvider = std::function<AsyncLogOptions()>;
    using ErrorCallback = std::function<void(const std::string& error, const CallLog& log)>;

    AsyncCallLogSink(std::shared_ptr<GatewayRepository> repository, OptionsProvider options = callLogOptionsFromConfig,
                     ErrorCallback onError = reportCallLogFailure);
    ~AsyncCallLogSink() override;

    void Close(std::chrono::steady_clock::time_point deadline) override;
    void Enqueue(CallLog log) override;

    bool started() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace dv::ai
