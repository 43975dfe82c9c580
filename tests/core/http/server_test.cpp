#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include <zlib.h>

#include "core/error.h"
#include "core/http/shutdown.h"
#include "core/http/worker_pool.h"
#include "support/eventually.h"
#include "support/fake_upstream.h"
#include "support/gate.h"
#include "support/http_client.h"
#include "support/test_server.h"

namespace {

using namespace std::chrono_literals;
using dv::http::Context;
using dv::test::Connection;
using dv::test::eventually;

TEST(HttpServer, AnswersRequestsOnKeptAliveConnections) {
    dv::test::TestServer s;
    auto root = s.root();
    root.get("/info", [](Context& c) {
        c.json({{"ip", c.ip()},
                {"q", c.query("q")},
                {"agent", std::string(c.header("user-agent"))},
                {"base", c.baseUrl()}});
    });
    root.post("/echo", [](Context& c) {
        c.setHeader("Content-Type", std::string(c.contentType()));
        c.send(c.body());
    });
    s.start();

    Connection conn(s.port);
    auto r = conn.request("GET", "/info?q=a%20b+c", {}, {{"User-Agent", "t/1"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["ip"], "127.0.0.1");
    EXPECT_EQ(j["q"], "a b c");
    EXPECT_EQ(j["agent"], "t/1");
    EXPECT_EQ(j["base"], "http://127.0.0.1");
    EXPECT_TRUE(r.hasHeader("Date"));
    EXPECT_FALSE(r.hasHeader("Server"));

    // Same connection: forwarding headers decide the base URL.
    r = conn.request("GET", "/info", {}, {{"X-Forwarded-Proto", "https, http"}, {"X-Forwarded-Host", "dv.example"}});
    EXPECT_EQ(nlohmann::json::parse(r.body)["base"], "https://dv.example");

    r = conn.request("POST", "/echo", "{\"a\":1}", {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.body, "{\"a\":1}");

    // Chunked request body.
    conn.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n"
              "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    r = conn.readResponse();
    EXPECT_EQ(r.body, "abcde");

    // HEAD: the length of the GET answer, no body.
    r = conn.request("HEAD", "/info");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.header("Content-Length"), "0");
    EXPECT_TRUE(r.body.empty());

    // HTTP/1.0 without keep-alive: answered in kind, then closed.
    {
        Connection old(s.port);
        old.send("GET /info?q=old HTTP/1.0\r\n\r\n");
        auto a = old.readResponse();
        EXPECT_EQ(nlohmann::json::parse(a.body)["q"], "old");
        EXPECT_EQ(a.header("Connection"), "close");
        EXPECT_TRUE(old.closedByPeer());
    }

    // Pipelined requests are answered in order.
    conn.send(dv::test::formatRequest("GET", "/info?q=1", {}, {}) + dv::test::formatRequest("GET", "/info?q=2", {}, {}));
    EXPECT_EQ(nlohmann::json::parse(conn.readResponse().body)["q"], "1");
    EXPECT_EQ(nlohmann::json::parse(conn.readResponse().body)["q"], "2");
}

TEST(HttpServer, BadInputGetsAClearClientError) {
    dv::test::TestServer s;
    s.root().post("/echo", [](Context& c) { c.send(c.body()); });
    s.start();

    struct Case {
        const char* name;
        std::string bytes;
        int status;
    } cases[] = {
        {"garbage request line", "HELLO\r\n\r\n", 400},
        {"bad header line", "GET / HTTP/1.1\r\nHost x\r\n\r\n", 400},
        {"bad chunk size", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"huge header", "", 431},
        {"HTTP/1.1 without Host", "POST /echo HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi", 400},
    };
    cases[3].bytes.append("GET / HTTP/1.1\r\nHost: x\r\nX-Big: ").append(70000, 'a').append("\r\n\r\n");
    for (const auto& c : cases) {
        Connection conn(s.port);
        conn.send(c.bytes);
        auto r = conn.readResponse();
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.header("Connection"), "close") << c.name;
        EXPECT_TRUE(conn.closedByPeer()) << c.name;
    }
    // HTTP/1.0 predates Host and is served without it.
    {
        Connection conn(s.port);
        conn.send("POST /echo HTTP/1.0\r\nContent-Length: 2\r\n\r\nhi");
        auto r = conn.readResponse();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "hi");
    }
    // Expect: 100-continue gets the interim answer before the body is sent.
    Connection conn(s.port);
    conn.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(conn.readHead().status, 100);
    conn.send("hello");
    EXPECT_EQ(conn.readResponse().body, "hello");
}

// A body the server cannot frame as a front proxy would must never be read
// as the next request: such a request is answered once, before any handler,
// and nothing after it on the connection is answered.
TEST(HttpServer, RequestsWithoutSoundFramingAreAnsweredOnceAndClosed) {
    dv::test::TestServer s;
    std::atomic<int> handled{0};
    auto root = s.root();
    // Routes mounted ahead of the middleware are covered as well.
    root.get("/healthz", [&](Context& c) {
        ++handled;
        c.send("ok");
    });
    root.use([&](Context& c) {
        ++handled;
        c.next();
    });
    root.post("/echo", [](Context& c) { c.send(c.body()); });
    root.get("/next", [](Context& c) { c.send("smuggled"); });
    s.start();

    const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string chunkedHello = "5\r\nhello\r\n0\r\n\r\n";
    struct Case {
        const char* name;
        std::string head;  // up to its blank line
        std::string body;
        int status;
    } cases[] = {
        {"identity", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n", "", 400},
        {"empty", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n\r\n", "", 400},
        {"xchunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n", chunkedHello, 400},
        {"gzip alone", "GET /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", "", 400},
        {"chunked not last", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
         chunkedHello, 400},
        {"chunked not last over two lines",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n", chunkedHello,
         400},
        {"chunked with a parameter", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked;x=1\r\n\r\n",
         chunkedHello, 400},
        {"chunked twice", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", chunkedHello,
         400},
        {"chunked twice over two lines",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         chunkedHello, 400},
        // Framed by the length today's parser would take, the body is a request.
        {"xchunked with a length",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\nContent-Length: " +
             std::to_string(next.size()) + "\r\n\r\n",
         next, 400},
        {"identity with a zero length",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\nContent-Length: 0\r\n\r\n", "", 400},
        {"chunked with a length",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", chunkedHello, 400},
        {"a length, then chunked",
         "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", chunkedHello, 400},
        {"HTTP/1.0 with chunked", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", chunkedHello, 400},
        // Framed soundly, but by a coding this server does not decode.
        {"gzip, then chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         chunkedHello, 501},
        {"identity, then chunked over two lines",
         "GET /nowhere HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n",
         chunkedHello, 501},
        {"two lengths", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n", "hi", 400},
    };
    for (const auto& c : cases) {
        for (bool split : {false, true}) {
            std::string name = std::string(c.name) + (split ? ", in two writes" : ", in one write");
            Connection conn(s.port);
            ASSERT_TRUE(conn.send(split ? c.head : c.head + c.body + next)) << name;
            auto r = conn.readResponse();
            // The rest may be refused by a socket already closed.
            if (split) conn.send(c.body + next);
            EXPECT_EQ(r.status, c.status) << name;
            EXPECT_EQ(r.header("Connection"), "close") << name;
            EXPECT_TRUE(conn.closedByPeer()) << name;
        }
    }
    EXPECT_EQ(handled.load(), 0);

    // A coding list that is chunked alone, in any letter case, is served.
    Connection conn(s.port);
    conn.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: , Chunked \r\n\r\n" + chunkedHello);
    auto r = conn.readResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello");
    EXPECT_EQ(conn.request("GET", "/next").body, "smuggled");
}

TEST(HttpServer, RefusesBodiesOverTheLimitBeforeAnyHandler) {
    dv::test::TestServer s;
    std::atomic<int> calls{0};
    auto root = s.root();
    root.use([&](Context& c) {
        ++calls;
        c.next();
    });
    root.post("/upload", [](Context& c) { c.send(std::to_string(c.body().size())); });
    root.post("/small", [](Context& c) { c.send(c.body()); },
              dv::http::RouteOptions::limit(16, [](Context& c) {
                  c.status(413);
                  c.json({{"code", "0"}, {"msg", "too big"}, {"seen", c.bodyTooLarge()}});
              }));
    s.start();

    const std::size_t limit = 26u * 1024 * 1024;
    ASSERT_EQ(limit, dv::http::kDefaultBodyLimit);
    auto r = dv::test::request(s.port, "POST", "/upload", std::string(limit + 1, 'x'));
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "Request Entity Too Large");
    EXPECT_EQ(calls.load(), 0);

    r = dv::test::request(s.port, "POST", "/upload", std::string(limit, 'x'));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::to_string(limit));

    // A route's own limit and answer; also for a chunked body that grows past it.
    r = dv::test::request(s.port, "POST", "/small", std::string(17, 'x'));
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(nlohmann::json::parse(r.body)["seen"], true);
    Connection conn(s.port);
    conn.send("POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n"
              "1\r\nX\r\n0\r\n\r\n");
    EXPECT_EQ(conn.readResponse().status, 413);
    EXPECT_EQ(dv::test::request(s.port, "POST", "/small", "0123456789abcdef").status, 200);
}

TEST(HttpServer, DecodesCompressedBodiesBeforeTheHandlers) {
    dv::test::TestServer s;
    auto root = s.root();
    root.post("/echo", [](Context& c) {
        c.setHeader("X-Seen-Encoding", std::string(c.header("Content-Encoding")));
        c.send(c.body());
    });
    root.post("/small", [](Context& c) { c.send(c.body()); },
              dv::http::RouteOptions::limit(64, [](Context& c) {
                  c.status(413);
                  c.text(c.bodyTooLarge() ? "route says too big" : "?");
              }));
    s.start();

    const std::string plain = "{\"model\":\"m\",\"input\":\"" + std::string(5000, 'z') + "\"}";
    auto zlibBytes = [](const std::string& in) {
        uLongf n = compressBound(in.size());
        std::string out(n, '\0');
        compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()), in.size());
        out.resize(n);
        return out;
    };
    struct Case {
        const char* coding;
        std::string body;
        int status;
        std::string answer;
    };
    for (const auto& c : std::vector<Case>{
             {"gzip", dv::test::gzipBytes(plain), 200, plain},
             {" GZIP ", dv::test::gzipBytes(plain), 200, plain},
             {"gzip", dv::test::gzipBytes("a") + dv::test::gzipBytes("b"), 200, "ab"},  // two members
             {"deflate", zlibBytes(plain), 200, plain},
             {"deflate", zlibBytes(plain).substr(2, zlibBytes(plain).size() - 6), 200, plain},  // raw, no wrapper
             {"gzip", "not gzip at all", 400, "Bad Request"},
             {"gzip", dv::test::gzipBytes(plain).substr(0, 20), 400, "Bad Request"},  // cut short
             {"br", "opaque", 200, "opaque"},  // not ours to decode
         }) {
        SCOPED_TRACE(c.coding);
        auto r = dv::test::request(s.port, "POST", "/echo", c.body, {{"Content-Encoding", c.coding}});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.answer);
        if (c.status == 200) {
            EXPECT_EQ(r.header("X-Seen-Encoding"), c.answer == "opaque" ? "br" : "");
        }
    }
    // The limit applies to what the handler would get, with the route's answer.
    auto r = dv::test::request(s.port, "POST", "/small", dv::test::gzipBytes(std::string(65, 'x')),
                               {{"Content-Encoding", "gzip"}});
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "route says too big");
    r = dv::test::request(s.port, "POST", "/echo", dv::test::gzipBytes(std::string(dv::http::kDefaultBodyLimit + 1, 'x')),
                          {{"Content-Encoding", "gzip"}});
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "Request Entity Too Large");
}

TEST(HttpServer, AThrowingHandlerGets500AndTheServerLivesOn) {
    dv::test::TestServer s;
    auto root = s.root();
    root.get("/boom", [](Context&) { throw std::runtime_error("secret internals"); });
    root.get("/boom-int", [](Context&) { throw 42; });
    root.get("/ok", [](Context& c) { c.send("fine"); });
    s.start();
    for (const char* path : {"/boom", "/boom-int"}) {
        auto r = dv::test::get(s.port, path);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, "Internal Server Error");
    }
    EXPECT_EQ(dv::test::get(s.port, "/ok").body, "fine");
    EXPECT_EQ(dv::test::get(s.port, "/nowhere").status, 404);
}

TEST(HttpServer, AStreamingHandlerLearnsThatTheClientLeft) {
    dv::test::TestServer s;
    std::promise<int> writesAfterLeave;
    std::promise<bool> waitEnded;
    auto root = s.root();
    root.get("/events", [&](Context& c) {
        c.setHeader("Content-Type", "text/event-stream");
        c.write("data: hello\n\n");
        // Keep writing until a write reports the client gone.
        int writes = 0;
        while (c.write(": keep-alive\n\n") && writes < 1000) {
            ++writes;
            std::this_thread::sleep_for(10ms);
        }
        writesAfterLeave.set_value(writes);
    });
    root.get("/wait", [&](Context& c) {
        c.write("data: waiting\n\n");
        waitEnded.set_value(c.waitFor(30s));
    });
    s.start();

    {
        Connection conn(s.port);
        conn.send(dv::test::formatRequest("GET", "/events", {}, {}));
        auto head = conn.readHead();
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.header("Transfer-Encoding"), "chunked");
        EXPECT_EQ(head.header("Content-Type"), "text/event-stream");
        EXPECT_EQ(conn.readChunk(), "data: hello\n\n");
        EXPECT_EQ(conn.readChunk(), ": keep-alive\n\n");
    }
    auto f = writesAfterLeave.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_LT(f.get(), 1000);

    // A handler waiting on its context wakes when the client leaves.
    auto start = std::chrono::steady_clock::now();
    {
        Connection conn(s.port);
        conn.send(dv::test::formatRequest("GET", "/wait", {}, {}));
        conn.readHead();
        EXPECT_EQ(conn.readChunk(), "data: waiting\n\n");
    }
    auto w = waitEnded.get_future();
    ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(w.get());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// A body the I/O thread writes: pieces handed over by another thread arrive
// in order, the answer ends after finish, and the connection serves the next
// request; a client that hangs up ends a body that has nothing to send.
class QueueBody final : public dv::http::AsyncBody {
public:
    void start(std::function<void()> wake) override {
        std::lock_guard lock(mu);
        wake_ = std::move(wake);
        started.notify_all();
    }
    Pull pull(std::string& out) override {
        std::lock_guard lock(mu);
        for (auto& piece : pieces) out += piece;
        pieces.clear();
        return {ended, {}};
    }
    void finish(bool clientGone) override {
        std::lock_guard lock(mu);
        finishes.push_back(clientGone);
        started.notify_all();
    }
    // From any thread.
    void push(std::string piece, bool last = false) {
        std::function<void()> wake;
        {
            std::lock_guard lock(mu);
            pieces.push_back(std::move(piece));
            ended = last;
            wake = wake_;
        }
        if (wake) wake();
    }
    bool waitStarted() {
        std::unique_lock lock(mu);
        return started.wait_for(lock, 5s, [&] { return wake_ != nullptr; });
    }
    bool waitFinished() {
        std::unique_lock lock(mu);
        return started.wait_for(lock, 5s, [&] { return !finishes.empty(); });
    }

    std::mutex mu;
    std::condition_variable started;
    std::function<void()> wake_;
    std::vector<std::string> pieces;
    bool ended = false;
    std::vector<bool> finishes;
};

TEST(HttpServer, AnAsyncBodyIsWrittenByTheServer) {
    dv::test::TestServer s;
    auto body = std::make_shared<QueueBody>();
    std::atomic<bool> handlerReturned{false};
    s.root().get("/async", [&](Context& c) {
        c.setHeader("Content-Type", "text/event-stream");
        ASSERT_TRUE(c.streamAsync(body));
        handlerReturned = true;
    });
    s.root().get("/ping", [](Context& c) { c.send("pong"); });
    s.start();

    {
        Connection conn(s.port);
        conn.send(dv::test::formatRequest("GET", "/async", {}, {}));
        ASSERT_TRUE(body->waitStarted());
        EXPECT_TRUE(handlerReturned.load()) << "the handler's worker is free while the body runs";
        std::thread producer([&] {
            body->push("data: one\n\n");
            std::this_thread::sleep_for(20ms);
            body->push("data: two\n\n");
            body->push("data: three\n\n", true);
        });
        auto head = conn.readHead();
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.header("Transfer-Encoding"), "chunked");
        EXPECT_EQ(head.header("Content-Type"), "text/event-stream");
        std::string got;
        while (auto piece = conn.readChunk()) got += *piece;
        producer.join();
        EXPECT_EQ(got, "data: one\n\ndata: two\n\ndata: three\n\n");
        ASSERT_TRUE(body->waitFinished());
        EXPECT_EQ(body->finishes, std::vector<bool>{false});
        EXPECT_EQ(conn.request("GET", "/ping").body, "pong") << "the kept-alive connection goes on";
    }

    body = std::make_shared<QueueBody>();
    {
        Connection conn(s.port);
        conn.send(dv::test::formatRequest("GET", "/async", {}, {}));
        ASSERT_TRUE(body->waitStarted());
        body->push("data: open\n\n");
        conn.readHead();
        EXPECT_EQ(conn.readChunk(), "data: open\n\n");
    }  // hangs up while the body waits for more
    ASSERT_TRUE(body->waitFinished());
    EXPECT_EQ(body->finishes, std::vector<bool>{true});
    body->push("data: late\n\n");  // a wake after the end is harmless
}

// A body decides its head once it knows more than the handler did: a
// stream's status and headers when its first bytes are ready, or, when it
// ends before any, an ordinary answer sent after finish.
TEST(HttpServer, AnAsyncBodyChoosesItsHeadWhenItHasSomethingToSend) {
    struct LateBody final : dv::http::AsyncBody {
        void start(std::function<void()> wake) override {
            wake_ = std::move(wake);
            started = true;
        }
        Pull pull(std::string& out) override {
            if (!ready) return {};
            if (stream) out = "data: x\n\n";
            return {true, {}};
        }
        void respond(Context& c) override {
            if (stream) {
                c.setHeader("Content-Type", "text/event-stream");
                return;
            }
            c.status(502).json({{"error", "no upstream"}});
        }
        void finish(bool clientGone) override {
            finished = true;
            gone = clientGone;
        }
        std::function<void()> wake_;
        std::atomic<bool> started{false}, ready{false}, finished{false}, gone{false};
        bool stream = true;
    };
    dv::test::TestServer s;
    std::shared_ptr<LateBody> body;
    s.root().get("/late", [&](Context& c) {
        c.setHeader("X-Kept", "1");  // what the handler set stays unless the body replaces it
        c.streamAsync(body);
    });
    s.start();

    for (bool stream : {true, false}) {
        SCOPED_TRACE(stream ? "stream" : "whole answer");
        body = std::make_shared<LateBody>();
        body->stream = stream;
        Connection conn(s.port);
        conn.send(dv::test::formatRequest("GET", "/late", {}, {}));
        ASSERT_TRUE(eventually([&] { return body->started.load(); }));
        body->ready = true;
        body->wake_();
        if (stream) {
            auto head = conn.readHead();
            EXPECT_EQ(head.status, 200);
            EXPECT_EQ(head.header("X-Kept"), "1");
            EXPECT_EQ(head.header("Content-Type"), "text/event-stream");
            EXPECT_EQ(conn.readChunk(), "data: x\n\n");
        } else {
            auto r = conn.readResponse();
            EXPECT_TRUE(body->finished.load()) << "a whole answer goes out once the body has finished";
            EXPECT_EQ(r.status, 502);
            EXPECT_EQ(r.header("X-Kept"), "1");
            EXPECT_EQ(r.header("Content-Type"), "application/json");
            EXPECT_EQ(r.header("Transfer-Encoding"), "");
            EXPECT_EQ(r.body, R"({"error":"no upstream"})");
        }
        ASSERT_TRUE(eventually([&] { return body->finished.load(); }));
        EXPECT_FALSE(body->gone.load());
    }
}

TEST(HttpServer, AStopWaitsForAsyncBodiesUnlessTheirClientStopsReading) {
    dv::shutdown::resetForTests();
    dv::test::TestServer s;
    auto open = std::make_shared<QueueBody>();
    // Never done: it writes whenever it is pulled, so a client that reads
    // nothing ends up with a write in flight.
    struct Firehose final : dv::http::AsyncBody {
        void start(std::function<void()>) override {}
        Pull pull(std::string& out) override {
            out.assign(64 * 1024, 'x');
            ++pulls;
            return {};
        }
        void finish(bool) override { finished = true; }
        std::atomic<int> pulls{0};
        std::atomic<bool> finished{false};
    };
    auto firehose = std::make_shared<Firehose>();
    s.root().get("/open", [&](Context& c) { c.streamAsync(open); });
    s.root().get("/firehose", [&](Context& c) { c.streamAsync(firehose); });
    s.start();

    Connection reader(s.port);
    reader.send(dv::test::formatRequest("GET", "/open", {}, {}));
    ASSERT_TRUE(open->waitStarted());
    Connection stalled(s.port);
    stalled.send(dv::test::formatRequest("GET", "/firehose", {}, {}));
    ASSERT_TRUE(eventually([&] { return firehose->pulls > 0; })) << "the firehose never started";

    dv::shutdown::request();
    auto stopped = std::async(std::launch::async, [&] { s.stop(); });
    EXPECT_EQ(stopped.wait_for(300ms), std::future_status::timeout) << "an open body holds the stop";
    open->push("data: last\n\n", true);
    auto head = reader.readHead();
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(reader.readChunk(), "data: last\n\n");
    EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready) << "the stalled client was cut off";
    EXPECT_TRUE(firehose->finished.load());
    EXPECT_EQ(open->finishes, std::vector<bool>{false});
    dv::shutdown::resetForTests();
}

// Handlers blocked on a latch hold a worker each, never the server: other
// requests are answered while every held one still waits, and the latch opens
// only after they were.
TEST(HttpServer, HeldRequestsDoNotDelayOthers) {
    dv::test::TestServer s;
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> held{0}, finished{0};
    auto root = s.root();
    root.get("/hold", [&](Context& c) {
        // As a handler that waits on an upstream or its client says it does.
        dv::http::WorkerPool::jobWaits();
        ++held;
        {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return release; });
        }
        ++finished;
        c.send("released");
    });
    root.get("/fast", [&](Context& c) { c.json({{"held", held.load()}, {"finished", finished.load()}}); });
    auto openLatch = [&] {
        {
            std::lock_guard lock(mu);
            release = true;
        }
        cv.notify_all();
    };
    // Opens the latch however the test ends, or the server's stop would wait
    // for the held handlers for ever.
    std::shared_ptr<void> opensAtExit(nullptr, [&](void*) { openLatch(); });
    s.start();

    constexpr int kHeld = 500;
    std::vector<std::unique_ptr<Connection>> conns;
    for (int i = 0; i < kHeld; ++i) {
        conns.push_back(std::make_unique<Connection>(s.port, 60s));
        ASSERT_TRUE(conns.back()->send(dv::test::formatRequest("GET", "/hold", {}, {})));
    }
    ASSERT_TRUE(eventually([&] { return held.load() == kHeld; }, 60s)) << held.load();

    for (int i = 0; i < 5; ++i) {
        // A server that queued this behind the held handlers would leave it
        // unanswered until the latch opens, which only happens further down.
        Connection fast(s.port, 60s);
        auto r = fast.request("GET", "/fast");
        ASSERT_EQ(r.status, 200) << "attempt " << i;
        EXPECT_EQ(nlohmann::json::parse(r.body), (nlohmann::json{{"held", kHeld}, {"finished", 0}})) << i;
    }
    openLatch();
    for (auto& c : conns) EXPECT_EQ(c->readResponse().body, "released");
    EXPECT_EQ(finished.load(), kHeld);
}

// Handlers that block without saying so (on a lock, a database another
// instance holds) get threads up to the bound and no more: the rest wait in
// the queue and are all answered once the blocked ones end.
TEST(HttpServer, BlockedHandlersGrowTheWorkersOnlyToTheBound) {
    constexpr int kBound = 32;  // the server's default
    constexpr int kRequests = kBound + 16;
    dv::test::TestServer s;
    dv::test::Gate gate;
    std::atomic<int> running{0}, most{0}, finished{0};
    s.root().get("/block", [&](Context& c) {
        const int now = ++running;
        for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
        }
        gate.wait();
        --running;
        ++finished;
        c.send("done");
    });
    // Opens the gate however the test ends, or the server's stop would wait
    // for the blocked handlers for ever.
    std::shared_ptr<void> opensAtExit(nullptr, [&](void*) { gate.release(); });
    s.start();

    std::vector<std::unique_ptr<Connection>> conns;
    for (int i = 0; i < kRequests; ++i) {
        conns.push_back(std::make_unique<Connection>(s.port, 60s));
        ASSERT_TRUE(conns.back()->send(dv::test::formatRequest("GET", "/block", {}, {})));
    }
    ASSERT_TRUE(eventually([&] { return running.load() == kBound; }, 60s)) << running.load();
    EXPECT_EQ(finished.load(), 0);
    gate.release();
    for (auto& c : conns) EXPECT_EQ(c->readResponse().body, "done");
    EXPECT_EQ(finished.load(), kRequests);
    EXPECT_EQ(most.load(), kBound) << "no more blocked handlers at once than the bound";
}

// A route of the I/O thread runs there, with its middleware, and needs no
// worker: it answers while the one worker is held. A handler that defers is
// run again from the first middleware on that worker, with nothing of its
// first run left in the answer; a compressed body goes to the worker at once.
TEST(HttpServer, RoutesOfTheIoThreadRunThereUnlessTheyDefer) {
    dv::test::TestServer s;
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> holding{false};
    std::atomic<int> runs{0};
    auto body = std::make_shared<QueueBody>();
    auto root = s.root();
    root.use([](Context& c) {
        c.addHeader("X-Seen", "middleware");
        c.next();
    });
    root.get("/hold", [&](Context& c) {
        holding = true;
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
        c.send("released");
    });
    dv::http::RouteOptions io;
    io.ioThread = true;
    root.post("/io", [&](Context& c) {
        ++runs;
        if (c.body() == "async") {
            ASSERT_TRUE(c.streamAsync(body));
            return;
        }
        c.setHeader("X-First", "run");
        if (c.body() == "defer" && c.deferToWorker()) return;
        c.text(c.onIoThread() ? "io thread" : "worker");
    }, io);
    auto openLatch = [&] {
        {
            std::lock_guard lock(mu);
            release = true;
        }
        cv.notify_all();
    };
    std::shared_ptr<void> opensAtExit(nullptr, [&](void*) { openLatch(); });
    dv::http::Server::Options options;
    options.workers.minThreads = 1;
    options.workers.maxThreads = 1;
    s.start(options);

    Connection held(s.port);
    ASSERT_TRUE(held.send(dv::test::formatRequest("GET", "/hold", {}, {})));
    ASSERT_TRUE(eventually([&] { return holding.load(); }));

    Connection conn(s.port);
    auto r = conn.request("POST", "/io", "plain");
    EXPECT_EQ(r.body, "io thread");
    EXPECT_EQ(r.header("X-Seen"), "middleware");
    // An async body started there is written from there too, up to its
    // end: that waits for its finish, which runs on a worker.
    conn.send(dv::test::formatRequest("POST", "/io", "async", {}));
    ASSERT_TRUE(body->waitStarted());
    body->push("from the body", true);
    EXPECT_EQ(conn.readHead().header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(conn.readChunk(), "from the body");
    EXPECT_EQ(runs.load(), 2);

    // Both of these wait for the worker.
    Connection deferred(s.port), compressed(s.port);
    ASSERT_TRUE(deferred.send(dv::test::formatRequest("POST", "/io", "defer", {})));
    ASSERT_TRUE(compressed.send(
        dv::test::formatRequest("POST", "/io", dv::test::gzipBytes("plain"), {{"Content-Encoding", "gzip"}})));
    ASSERT_TRUE(eventually([&] { return runs.load() == 3; }));
    openLatch();
    EXPECT_EQ(held.readResponse().body, "released");
    EXPECT_EQ(conn.readSome(), "0\r\n\r\n") << "the async answer ends";
    r = deferred.readResponse();
    EXPECT_EQ(r.body, "worker");
    auto seen = std::count_if(r.headers.begin(), r.headers.end(), [](const auto& h) { return h.first == "X-Seen"; });
    EXPECT_EQ(seen, 1) << "the first run's headers are gone";
    EXPECT_EQ(r.header("X-First"), "run");
    EXPECT_EQ(compressed.readResponse().body, "worker");
    EXPECT_EQ(runs.load(), 5);
}

// Requests already buffered are parsed and, on the I/O thread, answered
// without a read or a write of their own: many at once, and one split
// inside its header and inside its body, all in order.
TEST(HttpServer, BufferedRequestsAnsweredOnTheIoThreadKeepTheirOrder) {
    dv::test::TestServer s;
    dv::http::RouteOptions io;
    io.ioThread = true;
    s.root().post("/echo", [](Context& c) { c.send(c.body()); }, io);
    s.start();

    Connection conn(s.port);
    std::string burst;
    for (int i = 0; i < 40; ++i) burst += dv::test::formatRequest("POST", "/echo", "call " + std::to_string(i), {});
    ASSERT_TRUE(conn.send(burst));
    for (int i = 0; i < 40; ++i) ASSERT_EQ(conn.readResponse().body, "call " + std::to_string(i));

    std::string split = dv::test::formatRequest("POST", "/echo", "split body", {});
    auto inHeader = split.find("\r\n") + 4, inBody = split.size() - 3;
    ASSERT_TRUE(conn.send(split.substr(0, inHeader)));
    ASSERT_TRUE(conn.send(split.substr(inHeader, inBody - inHeader)));
    ASSERT_TRUE(conn.send(split.substr(inBody)));
    EXPECT_EQ(conn.readResponse().body, "split body");
}

TEST(HttpServer, GracefulStopFinishesRequestsEndsStreamsAndReturns) {
    dv::shutdown::resetForTests();
    dv::test::TestServer s;
    std::atomic<bool> slowStarted{false}, streamStarted{false};
    auto root = s.root();
    root.get("/slow", [&](Context& c) {
        slowStarted = true;
        std::this_thread::sleep_for(300ms);
        c.send("finished");
    });
    root.get("/stream", [&](Context& c) {
        streamStarted = true;
        c.write("data: open\n\n");
        while (c.waitFor(20ms)) c.write(": keep-alive\n\n");
    });
    root.get("/ping", [](Context& c) { c.send("pong"); });
    s.start();

    Connection idle(s.port);
    EXPECT_EQ(idle.request("GET", "/ping").body, "pong");

    Connection slow(s.port);
    slow.send(dv::test::formatRequest("GET", "/slow", {}, {}));
    Connection stream(s.port);
    stream.send(dv::test::formatRequest("GET", "/stream", {}, {}));
    ASSERT_TRUE(eventually([&] { return slowStarted && streamStarted; }));

    dv::shutdown::request();
    auto stopped = std::async(std::launch::async, [&] { s.stop(); });

    auto r = slow.readResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "finished");
    EXPECT_EQ(r.header("Connection"), "close");
    auto head = stream.readHead();
    EXPECT_EQ(head.status, 200);
    while (stream.readChunk()) {
    }
    EXPECT_TRUE(stream.closedByPeer());
    EXPECT_TRUE(idle.closedByPeer());
    ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);  // serve() returned, threads joined
    EXPECT_FALSE(s.thread.joinable());
    Connection late(s.port, 1s);
    EXPECT_FALSE(late.open() && late.request("GET", "/ping").status == 200);
    dv::shutdown::resetForTests();
}

TEST(HttpServer, AClientThatStopsReadingDoesNotHoldTheStop) {
    dv::shutdown::resetForTests();
    dv::test::TestServer s;
    std::atomic<int> writes{0};
    s.root().get("/firehose", [&](Context& c) {
        const std::string chunk(64 * 1024, 'x');
        while (c.write(chunk)) ++writes;
    });
    s.start();
    Connection stalled(s.port);
    stalled.send(dv::test::formatRequest("GET", "/firehose", {}, {}));
    // The socket buffers fill up; the handler ends up inside a write.
    int last = -1;
    ASSERT_TRUE(eventually([&] {
        int now = writes.load();
        bool still = now > 0 && now == last;
        last = now;
        std::this_thread::sleep_for(100ms);
        return still;
    }));
    dv::shutdown::request();
    auto stopped = std::async(std::launch::async, [&] { s.stop(); });
    EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
    stopped.wait();
    dv::shutdown::resetForTests();
}

}  // namespace
