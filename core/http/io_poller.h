#pragma once
// Work that rides on the server's I/O threads beside the connections, so
// that what it hands to a connection needs no wake-up of another thread.
#include <chrono>
#include <functional>
#include <memory>

namespace dv::http {

class IoPoller {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~IoPoller() = default;
    // Readable whenever the poller has work: the I/O thread watches it.
    virtual int descriptor() const = 0;
    // Does what is ready without blocking, on the I/O thread; returns when
    // it wants to run again at the latest.
    virtual Clock::time_point runReady() = 0;
    // The server is stopping: what is left ends now, on the I/O thread (or
    // once the I/O threads are gone); work handed in later is turned away.
    virtual void close() = 0;
};

using IoPollerFactory = std::function<std::shared_ptr<IoPoller>()>;

// The poller of the I/O thread whose request the calling worker handles;
// null elsewhere.
IoPoller* currentIoPoller();
void setCurrentIoPoller(IoPoller* poller);

}  // namespace dv::http
