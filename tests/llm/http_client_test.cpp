#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "llm/http_client.h"
#include "support/descriptors.h"
#include "support/fake_upstream.h"
#include "support/eventually.h"

using namespace dv::llm;
using dv::test::FakeUpstream;
using dv::test::RecordedRequest;
using dv::test::Reply;
using namespace std::chrono_literals;

namespace {

HttpRequest get(const FakeUpstream& f, const std::string& path) {
    HttpRequest r;
    r.url = f.url() + path;
    return r;
}

// startSend, waited for.
HttpResponse sendOnLoop(const HttpClient& client, HttpRequest request) {
    std::promise<HttpResponse> done;
    client.startSend(std::move(request), {}, [&](HttpResponse r, std::exception_ptr error) {
        if (error) done.set_exception(error);
        else done.set_value(std::move(r));
    });
    return done.get_future().get();
}

// startStream, waited for: the head, or the call's error.
HttpResponse streamOnLoop(const HttpClient& client, const HttpRequest& request) {
    std::promise<HttpResponse> done;
    HttpClient::StreamHandlers handlers;
    handlers.onResponse = [](const HttpResponse&) { return true; };
    handlers.onData = [](std::string_view) { return HttpClient::DataAction::Continue; };
    handlers.onDone = [&](HttpResponse head, std::exception_ptr error) {
        if (error) done.set_exception(error);
        else done.set_value(std::move(head));
    };
    client.startStream(request, {}, std::move(handlers));
    return done.get_future().get();
}

}  // namespace

TEST(HttpClient, SendsRequestAndReturnsAnswer) {
    FakeUpstream fake([](const RecordedRequest& r) {
        Reply rep = Reply::text(201, "echo:" + r.body, "text/x-echo");
        rep.headers.push_back({"X-Multi", "a"});
        rep.headers.push_back({"X-Multi", "b"});
        return rep;
    });
    HttpClient client;
    HttpRequest req;
    req.method = "PUT";
    req.url = fake.url() + "/v1/things?x=1";
    req.headers = {{"Content-Type", "application/json"}, {"X-Custom", "yes"}, {"Accept-Encoding", "identity"}};
    req.body = R"({"a":1})";
    HttpResponse resp = client.send(req);

    EXPECT_EQ(resp.status, 201);
    EXPECT_EQ(resp.body, R"(echo:{"a":1})");
    ASSERT_NE(findHeader(resp.headers, "content-type"), nullptr);
    EXPECT_EQ(*findHeader(resp.headers, "content-type"), "text/x-echo");
    int multi = 0;
    for (const auto& h : resp.headers) multi += h.name == "X-Multi";
    EXPECT_EQ(multi, 2);
    EXPECT_FALSE(resp.uncompressed);

    RecordedRequest got = fake.last();
    EXPECT_EQ(got.method, "PUT");
    EXPECT_EQ(got.path, "/v1/things");
    EXPECT_EQ(got.query, "x=1");
    EXPECT_EQ(got.header("X-Custom"), "yes");
    EXPECT_EQ(got.header("Content-Type"), "application/json");
    EXPECT_EQ(got.header("Expect"), "");
    // The caller's own encoding is replaced by what the client can decode.
    EXPECT_NE(got.header("Accept-Encoding").find("gzip"), std::string::npos);
}

TEST(HttpClient, RedirectIsHandedBackNotFollowed) {
    FakeUpstream fake([](const RecordedRequest& r) {
        if (r.path == "/moved") {
            Reply rep = Reply::text(302, "");
            rep.headers.push_back({"Location", "/elsewhere"});
            return rep;
        }
        return Reply::text(200, "followed");
    });
    HttpResponse resp = HttpClient().send(get(fake, "/moved"));
    EXPECT_EQ(resp.status, 302);
    ASSERT_NE(findHeader(resp.headers, "Location"), nullptr);
    EXPECT_EQ(*findHeader(resp.headers, "Location"), "/elsewhere");
    EXPECT_EQ(fake.requestCount(), 1u);
}

TEST(HttpClient, GzipAnswersAreDecoded) {
    const std::string plain(100000, 'z');
    FakeUpstream fake([&](const RecordedRequest&) {
        Reply rep = Reply::text(200, dv::test::gzipBytes(plain), "application/json");
        rep.headers.push_back({"Content-Encoding", "gzip"});
        return rep;
    });
    HttpResponse resp = HttpClient().send(get(fake, "/"));
    EXPECT_EQ(resp.body, plain);
    EXPECT_TRUE(resp.uncompressed);
    EXPECT_EQ(findHeader(resp.headers, "Content-Encoding"), nullptr);
    EXPECT_EQ(findHeader(resp.headers, "Content-Length"), nullptr);

    // Without decoding the bytes come as they were sent.
    HttpRequest raw = get(fake, "/");
    raw.decompress = false;
    HttpResponse rawResp = HttpClient().send(raw);
    EXPECT_EQ(rawResp.body, dv::test::gzipBytes(plain));
    EXPECT_FALSE(rawResp.uncompressed);
    ASSERT_NE(findHeader(rawResp.headers, "Content-Encoding"), nullptr);
}

TEST(HttpClient, AnswerCapCountsDecodedBytes) {
    struct Case {
        const char* name;
        size_t size;
        bool chunked;  // no declared length
        bool gzip;
        bool ok;
    };
    const Case cases[] = {
        {"exactly the cap, declared", kMaxResponseBytes, false, false, true},
        {"one byte over, declared", kMaxResponseBytes + 1, false, false, false},
        {"exactly the cap, chunked", kMaxResponseBytes, true, false, true},
        {"one byte over, chunked", kMaxResponseBytes + 1, true, false, false},
        {"small on the wire, over the cap decoded", kMaxResponseBytes + 1, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body(c.size, 'x');
        const std::string wire = c.gzip ? dv::test::gzipBytes(body) : body;
        FakeUpstream fake([&](const RecordedRequest&) {
            Reply rep;
            rep.headers = {{"Content-Type", "application/octet-stream"}};
            if (c.gzip) rep.headers.push_back({"Content-Encoding", "gzip"});
            if (c.chunked) {
                rep.streamed = true;
                for (size_t off = 0; off < wire.size(); off += 1 << 20) rep.steps.push_back({0ms, wire.substr(off, 1 << 20)});
            } else {
                rep.body = wire;
            }
            return rep;
        });
        if (c.ok) {
            HttpResponse resp = HttpClient().send(get(fake, "/big"));
            EXPECT_EQ(resp.body.size(), c.size);
        } else {
            try {
                HttpClient().send(get(fake, "/big"));
                ADD_FAILURE() << "over-size answer was accepted";
            } catch (const TransportError& e) {
                EXPECT_STREQ(e.what(), kResponseTooLarge);
            }
        }
    }
}

TEST(HttpClient, CapIsAParameter) {
    FakeUpstream fake([](const RecordedRequest&) { return Reply::text(200, std::string(11, 'a')); });
    HttpClientOptions opts;
    opts.maxResponseBytes = 10;
    EXPECT_THROW(HttpClient(opts).send(get(fake, "/")), TransportError);
    opts.maxResponseBytes = 11;
    EXPECT_EQ(HttpClient(opts).send(get(fake, "/")).body.size(), 11u);
}

TEST(HttpClient, TimeoutBoundsTheWholeExchange) {
    // A stream that keeps sending, but for longer than the time-out.
    FakeUpstream fake([](const RecordedRequest&) {
        Reply rep = Reply::sse({}, 0ms);
        for (int i = 0; i < 40; ++i) rep.steps.push_back({50ms, "data: tick\n\n"});
        return rep;
    });
    HttpClientOptions opts;
    opts.timeoutMs = 400;
    HttpClient client(opts);
    size_t pieces = 0;
    try {
        client.stream(get(fake, "/"), {}, [](const HttpResponse&) { return true; },
                      [&](std::string_view) { return ++pieces, true; });
        ADD_FAILURE() << "stream outlived the time-out";
    } catch (const TransportError& e) {
        EXPECT_TRUE(e.timedOut()) << e.what();
    }
    EXPECT_GT(pieces, 2u);

    // A hanging upstream and a context deadline shorter than the client's.
    fake.setHandler([](const RecordedRequest&) {
        Reply rep = Reply::sse({});
        rep.hang = 30000ms;
        return rep;
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(HttpClient().send(get(fake, "/"), Context().withTimeout(300ms)), TransportError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // far inside the hang
}

TEST(HttpClient, DefaultTimeoutIsSixtySeconds) {
    HttpClientOptions opts;
    opts.timeoutMs = 0;
    EXPECT_EQ(HttpClient(opts).options().timeoutMs, 60000);
}

TEST(HttpClient, StreamDeliversPiecesAsTheyArrive) {
    FakeUpstream fake([](const RecordedRequest&) { return Reply::sse({"a", "b", "c"}, 200ms); });
    std::vector<std::chrono::steady_clock::duration> at;
    auto start = std::chrono::steady_clock::now();
    int status = 0;
    HttpClient().stream(
        get(fake, "/"), {}, [&](const HttpResponse& r) { return status = r.status, true; },
        [&](std::string_view) { return at.push_back(std::chrono::steady_clock::now() - start), true; });
    EXPECT_EQ(status, 200);
    // Buffered until the end, the pieces would arrive together.
    ASSERT_EQ(at.size(), 3u);
    EXPECT_GT(at[2] - at[0], 300ms);
}

TEST(HttpClient, CancellingStopsAStreamAndClosesTheConnection) {
    FakeUpstream fake([](const RecordedRequest&) {
        Reply rep = Reply::sse({"first"});
        rep.hang = 30000ms;
        return rep;
    });
    Context ctx = Context().withCancel();
    std::atomic<bool> got{false};
    std::thread canceller([&] {
        dv::test::eventually([&] { return got.load(); }, 30s);
        ctx.cancel();
    });
    auto start = std::chrono::steady_clock::now();
    try {
        HttpClient().stream(get(fake, "/"), ctx, [](const HttpResponse&) { return true; },
                            [&](std::string_view) { return got = true, true; });
        ADD_FAILURE() << "cancelled stream returned normally";
    } catch (const TransportError& e) {
        EXPECT_TRUE(e.cancelled()) << e.what();
    }
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // far inside the hang
    EXPECT_TRUE(fake.waitClientsGone(1, 3000ms));

    // A context cancelled beforehand makes no call at all.
    Context done = Context().withCancel();
    done.cancel();
    EXPECT_THROW(HttpClient().send(get(fake, "/"), done), TransportError);
    EXPECT_EQ(fake.requestCount(), 1u);
}

TEST(HttpClient, CallbackCanStopAStream) {
    FakeUpstream fake([](const RecordedRequest&) { return Reply::sse({"1", "2", "3"}, 100ms); });
    int seen = 0;
    HttpResponse head = HttpClient().stream(get(fake, "/"), {}, [](const HttpResponse&) { return true; },
                                            [&](std::string_view) { return ++seen < 1; });
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(seen, 1);
}

TEST(HttpClient, DirectCallsReuseConnections) {
    FakeUpstream fake([](const RecordedRequest&) { return Reply::text(200, "ok"); });
    HttpClient a, b;  // separate clients share the process-wide pool
    for (int i = 0; i < 3; ++i) EXPECT_EQ(a.send(get(fake, "/")).body, "ok");
    EXPECT_EQ(b.send(get(fake, "/")).body, "ok");
    EXPECT_EQ(fake.requestCount(), 4u);
    EXPECT_EQ(fake.connections(), 1);
}

TEST(HttpClient, ConcurrentCalls) {
    FakeUpstream fake([](const RecordedRequest& r) { return Reply::text(200, r.body); });
    HttpClient client;
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                HttpRequest r = get(fake, "/");
                r.method = "POST";
                r.body = std::to_string(t) + ":" + std::to_string(i);
                if (client.send(r).body == r.body) ++good;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), 200);
    EXPECT_LE(fake.connections(), 8 + 1);
}

TEST(HttpClient, ConnectionFailureIsATransportError) {
    int port;
    {
        FakeUpstream closed;
        port = closed.port();
    }
    HttpRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/";
    try {
        HttpClient().send(r);
        ADD_FAILURE();
    } catch (const TransportError& e) {
        EXPECT_FALSE(e.cancelled());
        EXPECT_FALSE(e.local()) << "a refused connection is the upstream's";
        EXPECT_NE(std::string(e.what()).find("上游请求失败"), std::string::npos) << e.what();
    }
}

namespace {

// Both ways of calling, with the process out of descriptors: each fails as
// a local failure, with the text of any failed connect, and the log says so
// once with the limit. Ends the process: 0 when all held.
[[noreturn]] void failWithoutDescriptors() {
    std::mutex mu;
    std::vector<std::string> lines;
    dv::log::install(std::make_unique<dv::log::Logger>(dv::log::Level::info, dv::log::EncoderConfig{},
                                                       [&](std::string_view line) {
                                                           std::lock_guard lock(mu);
                                                           lines.emplace_back(line);
                                                       }));
    FakeUpstream fake([](const RecordedRequest&) {
        Reply r = Reply::text(200, "ok");
        r.close = true;  // no kept connection to fall back on
        return r;
    });
    HttpClient client;
    auto viaLoop = [&] {
        std::promise<std::exception_ptr> done;
        client.startSend(get(fake, "/"), {}, [&](HttpResponse, std::exception_ptr e) { done.set_value(e); });
        if (auto e = done.get_future().get()) std::rethrow_exception(e);
    };
    auto blocking = [&] { client.send(get(fake, "/")); };
    // The loops and curl's shared state are made while descriptors are there.
    blocking();
    viaLoop();

    std::vector<std::string> failed;
    rlim_t limit;
    {
        dv::test::DescriptorsUsedUp full;
        limit = full.limit();
        const std::vector<std::function<void()>> calls{blocking, viaLoop};
        for (int round = 0; round < 2; ++round)
            for (const auto& call : calls) {
                try {
                    call();
                    failed.push_back("answered");
                } catch (const TransportError& e) {
                    if (!e.local() || std::string(e.what()).rfind("上游请求失败: ", 0) != 0)
                        failed.push_back(std::string("not local: ") + e.what());
                }
            }
    }
    std::lock_guard lock(mu);
    size_t said = 0;
    for (const auto& l : lines)
        if (l.find("文件描述符已用尽") != std::string::npos) {
            ++said;
            if (l.find("\"limit\":" + std::to_string(limit)) == std::string::npos) failed.push_back("no limit: " + l);
        }
    if (said != 1) failed.push_back("said " + std::to_string(said) + " times");
    for (const auto& f : failed) std::fprintf(stderr, "%s\n", f.c_str());
    std::fprintf(stderr, "local failures checked\n");
    std::_Exit(failed.empty() ? 0 : 1);
}

}  // namespace

// A call that cannot get a socket on this machine fails as a local failure,
// blocking or on a transfer loop; the shortage is logged once per process,
// so in a process of its own.
TEST(HttpClient, NoDescriptorLeftIsALocalFailure) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(failWithoutDescriptors(), ::testing::ExitedWithCode(0), "local failures checked");
}

// The loop's whole-body call ends every way the blocking send does: same
// answer, same error type, flags and text.
TEST(HttpClient, StartSendEndsAsSendDoes) {
    struct Outcome {
        int status = 0;
        std::string body;
        std::string error;
        bool timedOut = false;
    };
    auto outcomeOf = [](auto&& call) {
        Outcome o;
        try {
            HttpResponse r = call();
            o.status = r.status;
            o.body = std::move(r.body);
        } catch (const TransportError& e) {
            o.error = e.what();
            o.timedOut = e.timedOut();
        }
        return o;
    };
    const std::string big(kMaxResponseBytes + 1, 'x');
    struct Case {
        const char* name;
        std::function<Reply()> reply;
        int64_t timeoutMs;
    } cases[] = {
        {"error status with a body", [] { return Reply::text(503, "busy"); }, 0},
        {"gzip decoded",
         [] {
             Reply rep = Reply::text(200, dv::test::gzipBytes("hello"));
             rep.headers.push_back({"Content-Encoding", "gzip"});
             return rep;
         },
         0},
        {"declared over the cap", [&] { return Reply::text(200, big); }, 0},
        {"over the cap once decoded",
         [&] {
             Reply rep = Reply::text(200, dv::test::gzipBytes(big));
             rep.headers.push_back({"Content-Encoding", "gzip"});
             return rep;
         },
         0},
        {"hangs past the time-out",
         [] {
             Reply rep = Reply::sse({});
             rep.hang = 30000ms;
             return rep;
         },
         300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUpstream fake([&](const RecordedRequest&) { return c.reply(); });
        HttpClientOptions opts;
        opts.timeoutMs = c.timeoutMs;
        HttpClient client(opts);
        Outcome blocking = outcomeOf([&] { return client.send(get(fake, "/")); });
        Outcome looped = outcomeOf([&] { return sendOnLoop(client, get(fake, "/")); });
        EXPECT_EQ(looped.status, blocking.status);
        EXPECT_EQ(looped.body, blocking.body);
        EXPECT_EQ(looped.error, blocking.error);
        EXPECT_EQ(looped.timedOut, blocking.timedOut);
    }
    // Nobody listening.
    int port;
    {
        FakeUpstream closed;
        port = closed.port();
    }
    HttpRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/";
    std::promise<std::string> failed;
    HttpClient().startSend(r, {}, [&](HttpResponse, std::exception_ptr error) {
        try {
            if (error) std::rethrow_exception(error);
            failed.set_value("");
        } catch (const TransportError& e) {
            failed.set_value(e.what());
        }
    });
    EXPECT_NE(failed.get_future().get().find("上游请求失败"), std::string::npos);
}

// The transfer loops keep their upstream connections for the next calls and
// close them once idle, but not on a loop with a call open; a call after the
// closing connects again.
TEST(HttpClient, IdleTransferLoopsCloseTheirKeptConnections) {
    FakeUpstream fake([](const RecordedRequest& req) {
        if (req.path != "/hold") return Reply::text(200, "ok");
        Reply rep = Reply::sse({"first"});
        rep.hang = 30000ms;
        return rep;
    });
    HttpClient client;
    // Loops that earlier calls of this process used keep theirs until now.
    closeIdleLoopConnections(0s);
    // Whatever loops 16 calls in a row reach keep one connection each.
    auto sendRound = [&] {
        for (int i = 0; i < 16; ++i) {
            std::promise<int> done;
            client.startSend(get(fake, "/"), {}, [&](HttpResponse r, std::exception_ptr) { done.set_value(r.status); });
            ASSERT_EQ(done.get_future().get(), 200);
        }
    };
    sendRound();
    const int loops = fake.connections();  // one kept a loop
    ASSERT_GE(loops, 1);
    ASSERT_LE(loops, 8);
    EXPECT_EQ(closeIdleLoopConnections(1h), 0u);  // used just now
    EXPECT_EQ(closeIdleLoopConnections(0s), static_cast<size_t>(loops));
    EXPECT_TRUE(fake.waitConnectionsEnded(loops, 5000ms));
    EXPECT_EQ(closeIdleLoopConnections(0s), 0u);  // nothing kept since

    sendRound();
    EXPECT_EQ(fake.connections(), 2 * loops);
    std::promise<void> opened;
    std::promise<std::exception_ptr> ended;
    HttpClient::StreamHandlers hs;
    hs.onResponse = [&](const HttpResponse&) { return opened.set_value(), true; };
    hs.onData = [](std::string_view) { return HttpClient::DataAction::Continue; };
    hs.onDone = [&](HttpResponse, std::exception_ptr error) { ended.set_value(error); };
    auto held = client.startStream(get(fake, "/hold"), {}, hs);
    opened.get_future().wait();
    EXPECT_EQ(closeIdleLoopConnections(0s), static_cast<size_t>(loops - 1));
    EXPECT_TRUE(fake.waitConnectionsEnded(2 * loops - 1, 5000ms));
    auto end = ended.get_future();
    EXPECT_EQ(end.wait_for(0s), std::future_status::timeout) << "the open stream was cut";
    EXPECT_EQ(fake.clientsGone(), 0);
    held->cancel();
    try {
        if (auto error = end.get()) std::rethrow_exception(error);
        ADD_FAILURE() << "cancelled stream ended without an error";
    } catch (const TransportError& e) {
        EXPECT_TRUE(e.cancelled()) << e.what();
    }
}

// Handles are reused from call to call: nothing of one call's method, body,
// headers or decoding may show in the next, blocking or on a loop.
TEST(HttpClient, ACallSendsOnlyItsOwnRequest) {
    FakeUpstream fake([](const RecordedRequest& r) { return Reply::text(200, r.method + ":" + r.body); });
    struct Case {
        const char* method;
        const char* body;
        bool decompress;
        const char* header;  // X-Only-Here: 1 when set
        const char* answer;  // "" for HEAD
        bool length;         // a Content-Length is sent
    } cases[] = {
        {"POST", "first", true, "X-Only-Here", "POST:first", true},
        {"GET", "", true, nullptr, "GET:", false},
        {"HEAD", "", true, nullptr, "", false},
        {"GET", "", false, nullptr, "GET:", false},  // after HEAD: a body again
        {"PUT", "second", false, nullptr, "PUT:second", true},
        {"DELETE", "", true, nullptr, "DELETE:", false},  // no body left from the PUT
        {"POST", "", true, nullptr, "POST:", true},
        {"PATCH", "third", true, nullptr, "PATCH:third", true},
        {"GET", "", true, nullptr, "GET:", false},
    };
    HttpClient client;
    int n = 0;
    for (bool onLoop : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(onLoop ? "loop " : "blocking ") + c.method + " " + c.body);
            const std::string target = "/x?n=" + std::to_string(n++ % 3);
            HttpRequest r = get(fake, target);
            r.method = c.method;
            r.body = c.body;
            r.decompress = c.decompress;
            if (c.header) r.headers.push_back({c.header, "1"});
            HttpResponse resp = onLoop ? sendOnLoop(client, r) : client.send(r);
            EXPECT_EQ(resp.status, 200);
            EXPECT_EQ(resp.body, c.answer);
            RecordedRequest got = fake.last();
            EXPECT_EQ(got.target, target);
            EXPECT_EQ(got.method, c.method);
            EXPECT_EQ(got.body, c.body);
            EXPECT_EQ(got.header("X-Only-Here"), c.header ? "1" : "");
            EXPECT_EQ(got.header("Accept-Encoding").empty(), !c.decompress);
            EXPECT_EQ(!got.header("Content-Length").empty(), c.length);
        }
    }
    // A URL that libcurl refuses fails the same way on a loop.
    HttpRequest bad;
    bad.url = "http://[::1/x";
    std::string blocking, looped;
    try {
        client.send(bad);
    } catch (const TransportError& e) {
        blocking = e.what();
    }
    try {
        sendOnLoop(client, bad);
    } catch (const TransportError& e) {
        looped = e.what();
    }
    EXPECT_NE(blocking, "");
    EXPECT_EQ(looped, blocking);
}

// A transfer loop keeps its connection's socket watched between calls; when
// the upstream drops the kept connection, the next call connects again
// (often on the same descriptor number) and is answered.
TEST(HttpClient, LoopCallAfterTheUpstreamDroppedItsConnection) {
    FakeUpstream fake([](const RecordedRequest& r) {
        Reply rep = Reply::text(200, "ok");
        rep.drop = r.path == "/drop";
        return rep;
    });
    HttpClientOptions bounded;
    bounded.timeoutMs = 5000;  // a socket left unwatched fails in time
    HttpClient client(bounded);
    // Kept and reused while the upstream keeps it.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(sendOnLoop(client, get(fake, "/")).body, "ok");
    const int kept = fake.connections();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(sendOnLoop(client, get(fake, "/")).body, "ok");
    EXPECT_EQ(fake.connections(), kept);
    for (int round = 1; round <= 4; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(sendOnLoop(client, get(fake, "/drop")).body, "ok");
        ASSERT_TRUE(fake.waitConnectionsEnded(round * 2 - 1, 5000ms));
        // Right after the close, and after the loop had a blocking call's
        // while to see it on the idle socket.
        EXPECT_EQ(sendOnLoop(client, get(fake, "/drop")).body, "ok");
        ASSERT_TRUE(fake.waitConnectionsEnded(round * 2, 5000ms));
        EXPECT_EQ(client.send(get(fake, "/")).body, "ok");
        EXPECT_EQ(sendOnLoop(client, get(fake, "/")).body, "ok");
    }
}

// An upstream may act on a request and then close the kept connection it
// came on without answering; libcurl would send the request again on a new
// connection, and a chat call would be paid twice. The call fails instead,
// with its request sent once, whatever the method and whichever way it ran.
TEST(HttpClient, AnUnansweredRequestIsNotSentAgain) {
    using Call = std::function<HttpResponse(const HttpClient&, const HttpRequest&)>;
    const struct Way {
        const char* name;
        Call call;
    } ways[] = {
        {"send", [](const HttpClient& c, const HttpRequest& r) { return c.send(r); }},
        {"stream",
         [](const HttpClient& c, const HttpRequest& r) {
             return c.stream(r, {}, [](const HttpResponse&) { return true; }, [](std::string_view) { return true; });
         }},
        {"startSend", [](const HttpClient& c, const HttpRequest& r) { return sendOnLoop(c, r); }},
        {"startStream", [](const HttpClient& c, const HttpRequest& r) { return streamOnLoop(c, r); }},
    };
    const struct Hangup {
        bool reset;
        const char* error;
    } hangups[] = {
        {false, "上游请求失败: Empty reply from server"},
        // libcurl has its own word for this one before it decides to resend.
        {true, "上游请求失败: Recv failure: Connection reset by peer"},
    };
    // One client for all: its pooled handles meet many more refused resends
    // than the five libcurl counts over a handle's life.
    HttpClient client;
    for (const Way& way : ways)
        for (const Hangup& hangup : hangups)
            for (const char* method : {"POST", "GET"}) {
                SCOPED_TRACE(std::string(way.name) + " " + method + (hangup.reset ? " reset" : " closed"));
                FakeUpstream fake([&](const RecordedRequest& r) {
                    if (r.path == "/answered") return Reply::text(200, "ok");
                    Reply rep;
                    rep.unanswered = true;
                    rep.reset = hangup.reset;
                    return rep;
                });
                ASSERT_EQ(way.call(client, get(fake, "/answered")).status, 200);
                HttpRequest r = get(fake, "/unanswered");
                r.method = method;
                if (r.method == "POST") r.body = R"({"model":"m"})";
                std::string error;
                try {
                    way.call(client, r);
                } catch (const TransportError& e) {
                    error = e.what();
                    EXPECT_FALSE(e.local());
                }
                EXPECT_EQ(error, hangup.error);
                auto got = fake.requests();
                ASSERT_EQ(got.size(), 2u);
                EXPECT_EQ(got[1].connection, got[0].connection) << "sent on the kept connection";
                EXPECT_EQ(got[1].body, r.body);
                // The next call connects again and is answered.
                EXPECT_EQ(way.call(client, get(fake, "/answered")).status, 200);
            }
}

namespace {

// In a process of its own, since the proxy environment is read once: with
// http_proxy set, a direct call goes through that proxy unless no_proxy
// names its host, blocking or on a loop. Ends the process: 0 when all held.
void callThroughEnvironmentProxy() {
    FakeUpstream proxy([](const RecordedRequest& r) { return Reply::text(200, "proxied " + r.target); });
    FakeUpstream direct([](const RecordedRequest&) { return Reply::text(200, "direct"); });
    ::setenv("http_proxy", proxy.url().c_str(), 1);
    ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);  // not read for http
    ::setenv("no_proxy", "127.0.0.1", 1);
    HttpClient client;
    HttpRequest far;
    far.url = "http://upstream.invalid/v1/x";
    int failures = 0;
    auto expect = [&](const std::string& got, const std::string& want) {
        if (got == want) return;
        std::fprintf(stderr, "got \"%s\", want \"%s\"\n", got.c_str(), want.c_str());
        ++failures;
    };
    for (int i = 0; i < 2; ++i) {
        expect(client.send(far).body, "proxied http://upstream.invalid/v1/x");
        expect(sendOnLoop(client, far).body, "proxied http://upstream.invalid/v1/x");
        expect(client.send(get(direct, "/")).body, "direct");
        expect(sendOnLoop(client, get(direct, "/")).body, "direct");
    }
    std::fprintf(stderr, "environment proxy checked\n");
    std::_Exit(failures == 0 ? 0 : 1);
}

}  // namespace

TEST(HttpClient, EnvironmentProxyIsUsed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(callThroughEnvironmentProxy(), ::testing::ExitedWithCode(0), "environment proxy checked");
}

TEST(HttpClient, ProxyURLBracketsIPv6Hosts) {
    EXPECT_EQ(proxyURL({"http", "10.0.0.1", 3128, "u", "p"}), "http://10.0.0.1:3128");
    EXPECT_EQ(proxyURL({"socks5", "::1", 1080, "", ""}), "socks5://[::1]:1080");
    EXPECT_EQ(proxyURL({"https", "fe80::1", 443, "", ""}), "https://[fe80::1]:443");
}
