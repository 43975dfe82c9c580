#pragma once
// The short reads of this process's waiting requests: a long poll's first
// claim and each poll of a message-output stream. Such a request waits on
// its connection, holding no thread; its reads are jobs on a few threads
// that every waiting request shares, so ten thousand agents that poll at
// once cost ten thousand connections, not ten thousand threads, and hold
// few of the database pool's connections.
#include <atomic>
#include <cstddef>
#include <functional>

#include "core/http/worker_pool.h"

namespace dv::remoteagent {

class WaitReads {
public:
    WaitReads();

    // Held by one open message stream for as long as it is open.
    class StreamRegistration {
    public:
        explicit StreamRegistration(WaitReads& reads) : reads_(&reads) { ++reads_->openStreams_; }
        ~StreamRegistration() { --reads_->openStreams_; }
        StreamRegistration(const StreamRegistration&) = delete;
        StreamRegistration& operator=(const StreamRegistration&) = delete;

    private:
        WaitReads* reads_;
    };

    // Runs the reads soon, in order of arrival, on a thread that may block.
    void submit(std::function<void()> read) { pool_.submit(std::move(read)); }
    // The message streams that hold a registration.
    std::size_t openStreams() const { return openStreams_.load(); }

private:
    std::atomic<std::size_t> openStreams_{0};
    http::WorkerPool pool_;
};

}  // namespace dv::remoteagent
