#include "app/apps/remote-agent/service/heartbeat_writer.h"

namespace dv::remoteagent {

HeartbeatWriter::~HeartbeatWriter() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    queued_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool HeartbeatWriter::record(HeartbeatWrite heartbeat) {
    std::call_once(started_, [this] { thread_ = std::jthread([this] { run(); }); });
    auto pending = std::make_shared<Pending>();
    pending->heartbeat = std::move(heartbeat);
    std::unique_lock lock(mu_);
    queue_.push_back(pending);
    queued_.notify_one();
    written_.wait(lock, [&] { return pending->done; });
    if (pending->error) std::rethrow_exception(pending->error);
    return pending->written;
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
    while (true) {
        queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        // Drained before it stops: a caller must not wait for ever.
        if (queue_.empty()) return;
        std::vector<std::shared_ptr<Pending>> batch(queue_.begin(), queue_.end());
        queue_.clear();
        lock.unlock();
        std::vector<HeartbeatWrite> writes;
        writes.reserve(batch.size());
        for (const auto& p : batch) writes.push_back(p->heartbeat);
        std::vector<bool> written;
        std::exception_ptr error;
        try {
            written = write_(writes);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        if (!error) ++commits_;
        for (size_t i = 0; i < batch.size(); ++i) {
            batch[i]->done = true;
            batch[i]->error = error;
            batch[i]->written = !error && i < written.size() && written[i];
        }
        written_.notify_all();
    }
}

}  // namespace dv::remoteagent
