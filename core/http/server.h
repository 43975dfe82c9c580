#pragma once
#include <cstddef>
#include <memory>
#include <string>

#include "core/http/router.h"
#include "core/http/worker_pool.h"

namespace dv::http {

// HTTP/1.1 server. Connections are read and written asynchronously on a few
// I/O threads, so an idle keep-alive connection costs no thread; every
// request's handlers run on the worker pool as plain blocking code, but for
// routes with RouteOptions::ioThread, which run on the I/O thread unless
// their handler defers to a worker (Context::deferToWorker). A handler
// answers in one of three ways: a whole body left in the context, sent once
// it returns; a stream it writes itself (Context::write), holding its worker
// until it returns; or an http::AsyncBody handed over with
// Context::streamAsync, which the connection's I/O thread pulls from after
// the handler has returned, so an open stream holds no thread (the body's
// finish runs on a worker; a body that answers whole with nothing left to
// finish is written without one). There are no read, write or idle time-outs: a
// stream stays open for as long as its handler or body goes on writing.
class Server {
public:
    struct Options {
        std::size_t bodyLimit = kDefaultBodyLimit;
        std::size_t headerLimit = 64 * 1024;
        unsigned ioThreads = 0;  // 0: up to 4, one per core
        // Bounded: when the running handlers block without a bound of their
        // own (an in-process lock, a wait for a free pooled connection),
        // the queue behind them gets a few threads a tick up to this many
        // and then waits for one to come free, rather than a thread for
        // every request that arrives meanwhile. Handlers that wait on their
        // client, an upstream, or the database with a pooled connection in
        // hand (rows another instance holds locked, a slow commit; the
        // pool's size bounds those) stay outside it.
        WorkerPool::Options workers{.maxBusyThreads = 32};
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
    // waits without a deadline for the requests in flight to be answered (an
    // async body counts until its finish has returned or its settled answer
    // is written), then closes the rest.
    // Streams end when their handler sees the shutdown (Context::waitFor,
    // stopToken) or their body is done; a write that a client has stopped
    // reading is cut after a second, so such a client cannot hold the stop.
    // Callable from any thread, more than once.
    void stop();

    std::size_t inFlight() const;
    std::size_t connections() const;

    struct Impl;  // network side, defined with the connections

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace dv::http
