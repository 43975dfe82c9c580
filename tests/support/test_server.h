#pragma once
#include <memory>
#include <thread>

#include "core/http/router.h"
#include "core/http/server.h"

namespace dv::test {

// A server on a free loopback port inside the test process. Register the
// routes on `router` (or root()) first, then start().
class TestServer {
public:
    TestServer() = default;
    ~TestServer() { stop(); }

    http::Group root() { return router.root(); }
    int start(http::Server::Options options = {}) {
        server = std::make_unique<http::Server>(router, options);
        port = server->bind("127.0.0.1", 0);
        thread = std::thread([this] { server->serve(); });
        return port;
    }
    void stop() {
        if (server) server->stop();
        if (thread.joinable()) thread.join();
    }

    http::Router router;
    std::unique_ptr<http::Server> server;
    std::thread thread;
    int port = 0;
};

}  // namespace dv::test
