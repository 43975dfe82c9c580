/*
 * Exercises the router without a socket: a Context is built around a hand-made Request, handle
 * runs the matching middleware and routes before it returns, and status, body and headers are read
 * back from that Context. This covers path matching, group prefixes, execution order, exceptions
 * turned into answers, the lookup of a route's options and the second run after a deferral. The
 * last test needs no router and checks how a Context cleans header values.
 */
#include <gtest/gtest.h>

#include "core/error.h"
#include "core/http/router.h"

namespace {

using dv::http::Context;
using dv::http::Request;

// The body is copied into a string because the Context holding it ends with this function.
std::pair<int, std::string> run(const dv::http::Router& r, std::string method, std::string target) {
    Context ctx(Request{std::move(method), std::move(target), {}, "", "127.0.0.1"});
    r.handle(ctx);
    return {ctx.statusCode(), std::string(ctx.responseBody())};
}

TEST(HttpRouter, PathMatchingTable) {
    dv::http::Router r;
    auto root = r.root();
    root.get("/v1/sys/user/page", [](Context& c) { c.send("page"); });
    root.get("/v1/hook/:projectKey", [](Context& c) { c.send("key=" + std::string(c.param("projectKey"))); });
    // Fixed segments ignore letter case while parameters are taken as sent: "/v1/a/1/B/2" matches
    // with x = "1" and y = "2".
    root.get("/v1/a/:x/b/:y", [](Context& c) { c.send(std::string(c.param("x")) + "," + std::string(c.param("y"))); });
    // The star takes the rest of the path, slashes included, and may be empty. It starts at a
    // segment border, so "openai" alone gives "rest=" while "openaix" does not match.
    root.all("/v1/ai-gateway/openai/*", [](Context& c) { c.send("rest=" + std::string(c.param("*"))); });
    root.get("/", [](Context& c) { c.send("root"); });

    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* body;
    } cases[] = {
        {"GET", "/v1/sys/user/page", 200, "page"},
        {"GET", "/V1/SYS/User/Page", 200, "page"},           // letter case
        {"GET", "/v1/sys/user/page/", 200, "page"},          // trailing slash
        {"GET", "/v1/sys/user/page?x=1", 200, "page"},       // query is not path
        {"HEAD", "/v1/sys/user/page", 200, "page"},          // GET routes answer HEAD
        {"POST", "/v1/sys/user/page", 404, "Cannot POST /v1/sys/user/page"},
        {"GET", "/v1/sys/user", 404, "Cannot GET /v1/sys/user"},
        {"GET", "/v1/sys/user/page/more", 404, "Cannot GET /v1/sys/user/page/more"},
        {"GET", "/v1/hook/AbC-9", 200, "key=AbC-9"},         // parameter keeps its case
        {"GET", "/V1/HOOK/AbC-9/", 200, "key=AbC-9"},
        {"GET", "/v1/hook/", 404, "Cannot GET /v1/hook/"},   // a parameter is never empty
        {"GET", "/v1/a/1/B/2", 200, "1,2"},
        {"PUT", "/v1/ai-gateway/openai/models", 200, "rest=models"},
        {"GET", "/v1/ai-gateway/openai/v1/files/abc", 200, "rest=v1/files/abc"},
        {"DELETE", "/V1/AI-GATEWAY/OPENAI/Files/X", 200, "rest=Files/X"},
        {"GET", "/v1/ai-gateway/openai", 200, "rest="},
        {"GET", "/v1/ai-gateway/openaix", 404, "Cannot GET /v1/ai-gateway/openaix"},
        {"GET", "/", 200, "root"},
        {"GET", "http://example.com/v1/sys/user/page", 200, "page"},  // absolute form
    };
    // A known path asked for with another method is a 404 like an unknown path, and the text
    // repeats method and target. HEAD keeps the GET body at this level; leaving it off the wire is
    // up to the server.
    for (const auto& c : cases) {
        auto [status, body] = run(r, c.method, c.target);
        EXPECT_EQ(status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(body, c.body) << c.method << " " << c.target;
    }
}

TEST(HttpRouter, GroupMiddlewareCoversExactlyItsPrefix) {
    dv::http::Router r;
    auto root = r.root();
    auto api = root.group("/v1");
    // Slashes at the joints are evened out: "/v1", "/ai/" and "gateway/summary" make
    // "/v1/ai/gateway/summary".
    auto ai = api.group("/ai/");
    ai.use([](Context& c) {
        c.setHeader("X-Ai", "1");
        c.next();
    });
    ai.get("gateway/summary", [](Context& c) { c.send("summary"); });
    // A neighbour whose name merely begins with "ai": the prefix is compared by whole segments, so
    // the middleware stays out of it.
    api.group("ai-gateway").all("openai/*", [](Context& c) { c.send("proxy"); });
    // Registered on api, not on ai, yet covered: what counts is the request's path, and "/v1/ai"
    // is the prefix itself.
    api.get("ai", [](Context& c) { c.send("ai-root"); });
    api.get("aix", [](Context& c) { c.send("aix"); });

    struct Case {
        const char* target;
        bool covered;
    } cases[] = {
        {"/v1/ai/gateway/summary", true}, {"/v1/AI/gateway/summary/", true}, {"/v1/ai", true},
        {"/v1/ai/", true},                {"/v1/ai-gateway/openai/models", false}, {"/v1/aix", false},
    };
    for (const auto& c : cases) {
        Context ctx(Request{"GET", c.target, {}, "", ""});
        r.handle(ctx);
        EXPECT_EQ(ctx.responseHeader("X-Ai") == "1", c.covered) << c.target;
        // Without this check, a target that matched no route would also lack the header and pass
        // as uncovered.
        EXPECT_EQ(ctx.statusCode(), 200) << c.target;
    }
}

TEST(HttpRouter, RegistrationOrderIsExecutionOrder) {
    dv::http::Router r;
    auto root = r.root();
    std::string trace;
    root.use([&](Context& c) {
        trace += "a";
        c.next();
        trace += "A";
    });
    root.get("/x", [&](Context& c) {
        trace += "r";
        c.next();  // a route may pass on, too
    });
    root.use([&](Context& c) {
        trace += "b";
        c.send("done");
    });
    // Stays out of the trace because the middleware before it answers without calling next.
    root.get("/x", [&](Context&) { trace += "never"; });
    auto [status, body] = run(r, "GET", "/x");
    EXPECT_EQ(body, "done");
    // "a" on the way in, "r" from the first route, "b" from the later middleware, then "A" as the
    // calls return to the first one.
    EXPECT_EQ(trace, "arbA");
}

TEST(HttpRouter, ErrorsBecomeTheDefaultAnswer) {
    dv::http::Router r;
    auto root = r.root();
    root.get("/teapot", [](Context&) { throw dv::Error("short and stout", 418); });
    root.get("/plain", [](Context&) { throw dv::Error("代理请求上下文不能为空"); });
    root.get("/bug", [](Context&) { throw std::out_of_range("vector index 7"); });
    // A dv::Error keeps its text and its status, or 500 if it was given none. Other exceptions get
    // a fixed text, so "vector index 7" does not reach the client.
    EXPECT_EQ(run(r, "GET", "/teapot"), (std::pair<int, std::string>{418, "short and stout"}));
    EXPECT_EQ(run(r, "GET", "/plain"), (std::pair<int, std::string>{500, "代理请求上下文不能为空"}));
    EXPECT_EQ(run(r, "GET", "/bug"), (std::pair<int, std::string>{500, "Internal Server Error"}));
}

TEST(HttpRouter, RouteForPicksTheFirstMatchingRoute) {
    dv::http::Router r;
    auto root = r.root();
    // Matches every path but is no route, so the lookup has to pass over it.
    root.use([](Context& c) { c.next(); });
    root.post("/v1/chat/completions", [](Context&) {}, dv::http::RouteOptions::limit(8 << 20));
    // This pattern fits the target below as well; the differing limits, 8 << 20 and 1, tell which
    // route was picked.
    root.post("/v1/:any/completions", [](Context&) {}, dv::http::RouteOptions::limit(1));
    // The lookup treats the target as handle does: letter case, trailing slash and query make no
    // difference.
    const auto* o = r.routeFor("POST", "/V1/chat/completions/?stream=1");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->bodyLimit, 8u << 20);
    EXPECT_EQ(r.routeFor("GET", "/v1/chat/completions"), nullptr);
}

// What a run that defers carries lasts through the rewind for the worker's
// run, and goes when that run ends, taken or not (a stream's context lives on).
TEST(HttpRouter, CarriedValueLastsUntilTheRunAfterTheDeferralEnds) {
    dv::http::Router r;
    bool take = true;
    std::optional<std::string> taken;
    r.root().post("/x", [&](Context& c) {
        // True in the first run, which stores the value and leaves without an answer. In the run
        // after the rewind it is false, and the handler goes on to send.
        if (c.deferToWorker()) return c.carry(std::string("parsed"));
        if (take) taken = c.takeCarried<std::string>();
        c.send("done");
    });
    for (bool t : {true, false}) {
        take = t;
        // taken outlives the loop pass, so without the reset the second pass would still hold
        // "parsed" from the first.
        taken.reset();
        Context ctx(Request{"POST", "/x", {}, "", "127.0.0.1"});
        // Plays the part of the server, which marks a context this way when it runs a route on its
        // I/O thread.
        ctx.setIoThread(true);
        r.handle(ctx);
        ASSERT_TRUE(ctx.deferred());
        ctx.rewind();
        r.handle(ctx);
        EXPECT_EQ(ctx.responseBody(), "done");
        EXPECT_EQ(taken, t ? std::optional<std::string>("parsed") : std::nullopt);
        // Holds for both passes: a value taken once is not handed out again, and one left alone is
        // dropped at the end of the run.
        EXPECT_FALSE(ctx.takeCarried<std::string>()) << "kept after the run, taken: " << t;
    }
}

TEST(HttpContext, HeaderValuesLoseLineBreaksAndNulsOnly) {
    Context ctx(Request{"GET", "/", {}, "", "127.0.0.1"});
    struct Case {
        std::string given, kept;
    };
    // Line breaks are cut out and the rest closes up, so the text after one stays inside the same
    // value. The explicit length 4 keeps the NUL and what follows it in the string. Tab, 0x7f and
    // UTF-8 bytes pass unchanged.
    for (const Case& c : {Case{"application/json", "application/json"}, Case{"", ""},
                          Case{"a\r\nSet-Cookie: x", "aSet-Cookie: x"}, Case{std::string("a\0b\n", 4), "ab"},
                          Case{"\t tab kept \x7f\xe4\xb8\xad", "\t tab kept \x7f\xe4\xb8\xad"}}) {
        ctx.setHeader("X-Value", c.given);
        EXPECT_EQ(ctx.responseHeader("X-Value"), c.kept);
        ctx.addHeader("X-Added", c.given);
        // addHeader appends on each pass, so the newest entry is the last one.
        EXPECT_EQ(ctx.responseHeaders().back().value, c.kept);
    }
}

}  // namespace
