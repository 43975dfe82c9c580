#include "app/apps/remote-agent/service/wait_reads.h"

#include <chrono>

namespace dv::remoteagent {

// Eight at a time: polls that wake in step (a thousand agents that connected
// together) read a few at a time rather than each opening a connection with
// its own cache. Threads go when nothing waits.
WaitReads::WaitReads()
    : pool_(http::WorkerPool::Options{.minThreads = 0,
                                      .maxThreads = 8,
                                      .idleTimeout = std::chrono::milliseconds(10000),
                                      .threadName = "dv-wait-reads"}) {}

}  // namespace dv::remoteagent
