#include "app/apps/remote-agent/service/message_stream_reads.h"

#include <chrono>

namespace dv::remoteagent {

// A read is two indexed lookups: four threads keep up with thousands of
// streams at a poll each per 350 ms, and hold few of the database pool's
// connections. Threads go when no stream is open.
MessageStreamReads::MessageStreamReads()
    : pool_(http::WorkerPool::Options{.minThreads = 0,
                                      .maxThreads = 4,
                                      .idleTimeout = std::chrono::milliseconds(10000),
                                      .threadName = "dv-msg-stream"}) {}

}  // namespace dv::remoteagent
