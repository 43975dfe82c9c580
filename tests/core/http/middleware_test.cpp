/*
 * Drives the CORS, request-log and recovery middleware through a running test server, and checks
 * the duration formatter by direct calls. The server tests register middleware before the routes
 * it should wrap, start the server, then send requests through the test client and look at the
 * answers or at the log text.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "core/error.h"
#include "core/http/middleware.h"
#include "support/http_client.h"
#include "support/test_server.h"

namespace {

using dv::http::Context;

TEST(HttpCors, PreflightIsAnsweredHereAndHeadersGoOnAnswers) {
    for (std::string origins : {"*", "https://a.example, https://b.example"}) {
        dv::test::TestServer s;
        // Raised on a server thread and read by the test, hence atomic.
        std::atomic<int> reached{0};
        auto root = s.root();
        // Registered ahead of the counter, so a preflight that cors answers itself leaves the
        // counter at 0.
        root.use(dv::http::cors(origins));
        root.use([&](Context& c) {
            ++reached;  // stands for the token middleware
            c.next();
        });
        root.post("/v1/sys/user/page", [](Context& c) { c.send("ok"); });
        root.options("/v1/sys/user/page", [](Context& c) { c.send("plain options"); });
        s.start();
        const bool any = origins == "*";

        auto pre = dv::test::request(s.port, "OPTIONS", "/v1/sys/user/page", {},
                                     {{"Origin", "https://b.example"},
                                      {"Access-Control-Request-Method", "POST"},
                                      {"Access-Control-Request-Headers", "accesstoken, content-type"}});
        EXPECT_EQ(pre.status, 204) << origins;
        // With a list, the answer names the one origin that matched, not the list. This one is the
        // second entry, so the blank after the comma must not count as part of it.
        EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), any ? "*" : "https://b.example");
        EXPECT_EQ(pre.header("Access-Control-Allow-Methods"), "GET,POST,HEAD,PUT,DELETE,PATCH");
        EXPECT_EQ(pre.header("Access-Control-Allow-Headers"), "accesstoken, content-type");
        EXPECT_FALSE(pre.hasHeader("Access-Control-Allow-Credentials"));
        EXPECT_FALSE(pre.hasHeader("Access-Control-Max-Age"));
        EXPECT_EQ(reached.load(), 0);

        auto r = dv::test::request(s.port, "POST", "/v1/sys/user/page", "{}", {{"Origin", "https://a.example"}});
        EXPECT_EQ(r.body, "ok");
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), any ? "*" : "https://a.example");
        // Expected under "*" as well, although the answer is then the same for every origin.
        EXPECT_EQ(r.header("Vary"), "Origin");

        // An origin outside the list: "*" still gives it the header, the list leaves the header
        // out.
        r = dv::test::request(s.port, "POST", "/v1/sys/user/page", "{}", {{"Origin", "https://evil.example"}});
        EXPECT_EQ(r.hasHeader("Access-Control-Allow-Origin"), any) << origins;

        // An OPTIONS that is no preflight goes on to the routes.
        EXPECT_EQ(dv::test::request(s.port, "OPTIONS", "/v1/sys/user/page").body, "plain options");
    }
}

TEST(HttpRequestLog, OneColouredLinePerRequestWithTheFinalStatus) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    dv::test::TestServer s;
    auto root = s.root();
    // The logger wraps recover, so a throw has already become a status when control returns to the
    // logger: 403 for the dv::Error, 500 for the logic_error.
    root.use(dv::http::requestLogger(out));
    root.use(dv::http::recover());
    root.get("/v1/ok", [](Context& c) { c.send("ok"); });
    root.get("/v1/denied", [](Context&) { throw dv::Error("nope", 403); });
    root.get("/v1/panic", [](Context&) { throw std::logic_error("bug"); });
    s.start();
    EXPECT_EQ(dv::test::get(s.port, "/v1/ok?x=1").status, 200);
    EXPECT_EQ(dv::test::get(s.port, "/v1/denied").status, 403);
    EXPECT_EQ(dv::test::get(s.port, "/v1/panic").status, 500);
    // The log is read only after the stop, when no server thread can still be writing to it.
    s.stop();

    std::rewind(out);
    std::string text;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
    std::fclose(out);
    // Group 1 is the status, group 2 the unit of the duration, group 3 the path. The path must be
    // followed by a blank and the line end, and the first request is expected without its "?x=1".
    const std::regex line(
        R"(\d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2} \x1b\[\d+m(\d{3})\x1b\[0m - +[0-9.]+(ns|µs|ms|s) \x1b\[\d+mGET\x1b\[0m (\S+) \n)");
    // The iterator skips text that does not fit the pattern, so a malformed line shows up as a
    // missing entry; the full text is printed then.
    std::vector<std::string> seen;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
        seen.push_back((*it)[1].str() + " " + (*it)[3].str());
    EXPECT_EQ(seen, (std::vector<std::string>{"200 /v1/ok", "403 /v1/denied", "500 /v1/panic"})) << text;
}

TEST(HttpRequestLog, DurationsReadLikeTheRestOfTheLog) {
    using std::chrono::nanoseconds;
    // The largest unit that fits is used and trailing zeros are dropped: 52100 / 1000 gives
    // 52.1µs, and 90.5 s is one minute plus 30.5 s.
    EXPECT_EQ(dv::http::formatDuration(nanoseconds(850)), "850ns");
    EXPECT_EQ(dv::http::formatDuration(nanoseconds(52100)), "52.1µs");
    EXPECT_EQ(dv::http::formatDuration(nanoseconds(1500000)), "1.5ms");
    EXPECT_EQ(dv::http::formatDuration(nanoseconds(2000000000)), "2s");
    EXPECT_EQ(dv::http::formatDuration(nanoseconds(90500000000)), "1m30.5s");
}

}  // namespace
