#pragma once
#include <cstddef>
#include <memory>
#include <string>

#include "core/http/router.h"
#include "core/http/worker_pool.h"

namespace dv::http {

// HTTP/1.1 server. Connections are read and written asynchronously on a few
// I/O threads, so an idle keep-alive connection costs no thread; every
// request's handlers run on the worker pool as plain blocking code. There are
// no read, write or idle time-outs: streamed answers stay open for as long as
// their handler writes.
class Server {
public:
    struct Options {
        std::size_t bodyLimit = kDefaultBodyLimit;
        std::size_t headerLimit = 64 * 1024;
        unsigned ioThreads = 0;  // 0: up to 4, one per core
        WorkerPool::Options workers;
    };
    explicit Server(const Router& router);
    Server(const Router& router, Options options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens on host:port and returns the port bound; throws dv::Error. An
    // empty host is every address, IPv6 and IPv4 (IPv4 alone where the host
    // has no IPv6); "0.0.0.0" every IPv4 one; port 0 lets the system pick.
    int bind(const std::string& host, int port);
    // Serves until stop() has finished; returns at once after a stop.
    void serve();
    // Graceful stop: stops accepting at once, closes idle connections,
    // waits without a deadline for the requests in flight to be answered,
    // then closes the rest. Callable from any thread, more than once.
    void stop();

    std::size_t inFlight() const;
    std::size_t connections() const;

    struct Impl;  // network side, defined with the connections

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace dv::http
