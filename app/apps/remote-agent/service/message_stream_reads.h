#pragma once
// The reads of this process's open message-output streams. A stream waits
// between its polls on its connection's timer, holding no thread; each
// poll's two reads are a short job on a few threads that every stream
// shares, so a thousand open streams cost a thousand connections, not a
// thousand threads.
#include <atomic>
#include <cstddef>
#include <functional>

#include "core/http/worker_pool.h"

namespace dv::remoteagent {

class MessageStreamReads {
public:
    MessageStreamReads();

    // Held by one open stream for as long as it is open.
    class Registration {
    public:
        explicit Registration(MessageStreamReads& reads) : reads_(&reads) { ++reads_->open_; }
        ~Registration() { --reads_->open_; }
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;

    private:
        MessageStreamReads* reads_;
    };

    // Runs one poll's reads soon, on a thread that may block.
    void submit(std::function<void()> read) { pool_.submit(std::move(read)); }
    // The streams that hold a Registration.
    std::size_t open() const { return open_.load(); }

private:
    std::atomic<std::size_t> open_{0};
    http::WorkerPool pool_;
};

}  // namespace dv::remoteagent
