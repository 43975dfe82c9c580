/*
 * Runs an assembled application on a free port and checks it with real HTTP requests. The fixture
 * hands buildApp a list of mounts, each tied to a stage, whose small handlers stand in for the
 * subsystems, then serves on a thread of its own until the destructor stops it. The tests read the
 * stage order, the count of token checks and the response headers to tell which middleware a
 * request met. They also cover the context path, the embedded web client, the catch-all redirect
 * and how open event streams end on shutdown.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <future>
#include <thread>

#include "core/api/response.h"
#include "core/http/embedded.h"
#include "core/http/shutdown.h"
#include "initialize/routes.h"
#include "support/http_client.h"

namespace {

using dv::http::Context;
using dv::http::Group;
using dv::initialize::Mount;
using dv::initialize::Stage;

// An assembled application on a free port, with stand-ins for the
// subsystems' routes and middleware.
struct AppUnderTest {
    // Several mounts capture this and write to order or tokenChecks while the application builds
    // or serves, so the object must stay at one address for as long as the server runs.
    explicit AppUnderTest(dv::config::Server config, std::vector<Mount> extra = {}) {
        // The shutdown state lives outside this object, so it is cleared before the start and
        // again in the destructor; otherwise one test's shutdown would carry over into the next.
        dv::shutdown::resetForTests();
        std::vector<Mount> list = {
            {Stage::Wiring, "wiring", [this](Group&) { order += "w"; }},
            {Stage::Root, "InitHealthRouter", [](Group& g) {
                 g.get("/healthz", [](Context& c) { c.json({{"status", "ok"}, {"database", "ok"}}); });
             }},
            {Stage::Public, "InitWebRouter", [](Group& g) {
                 g.post("/base/login", [](Context& c) { dv::api::ok(c, "signed in"); });
             }},
            {Stage::Sys, "JWTAuth", [this](Group& g) {
                 g.use([this](Context& c) {
                     // Counted before the header is looked at, so refused requests count too.
                     ++tokenChecks;
                     if (c.header("accessToken") != "good") return dv::api::failedExpiredToken(c);
                     c.next();
                 });
             }},
            {Stage::Sys, "InitUserRouter", [](Group& g) {
                 g.post("user/page", [](Context& c) { dv::api::ok(c, "users"); });
             }},
            {Stage::Ai, "RequireAIResourceAccess", [](Group& g) {
                 g.use([](Context& c) {
                     c.setHeader("X-Ai-Group", "1");
                     c.next();
                 });
             }},
            {Stage::Ai, "InitGatewayAdminRouter", [](Group& g) {
                 g.group("gateway").get("summary", [](Context& c) { dv::api::ok(c, "summary"); });
             }},
            {Stage::AiGateway, "InitGatewayProxyRouter", [](Group& g) {
                 g.group("openai").all("/*", [](Context& c) { c.send("proxied " + std::string(c.param("*"))); });
             }},
            {Stage::RemoteAgentAdmin, "InitAdminRouter", [](Group& g) {
                 // The loop ends only when waitFor returns false. The shutdown test depends on
                 // that, since serve() has to return while this stream is still open.
                 g.get("agent/events", [](Context& c) {
                     c.setHeader("Content-Type", "text/event-stream");
                     c.write(": keepalive\n\n");
                     while (c.waitFor(std::chrono::milliseconds(20))) c.write(": keepalive\n\n");
                 });
             }},
            {Stage::AfterRoutes, "StartReview", [this](Group&) { order += "r"; }},
        };
        list.insert(list.end(), extra.begin(), extra.end());
        app = dv::initialize::buildApp(config, list);
        // Port 0 lets the system pick a free one. Binding here, before the thread starts, means
        // port is already set when a test reads it.
        port = app->bind(0);
        thread = std::thread([this] { app->serve(); });
    }
    ~AppUnderTest() {
        // The shutdown test joins the thread itself; joining a second time would throw.
        if (thread.joinable()) {
            app->shutdown();
            thread.join();
        }
        dv::shutdown::resetForTests();
    }
    std::unique_ptr<dv::initialize::App> app;
    std::thread thread;
    int port = 0;
    std::string order;
    // Atomic because request handlers increment it while the test thread reads it.
    std::atomic<int> tokenChecks{0};
};

dv::config::Server configWith(const char* contextPath, bool swagger) {
    dv::config::Server c;
    c.system.contextPath.assign(contextPath);
    c.system.enableSwagger = swagger;
    c.system.allowOrigins.push_back('*');
    return c;
}

// The version is appended without adding a separator to a non-empty path, so "/api" gives
// "/apiv1". A context path has to bring its own trailing slash.
TEST(AppAssembly, ApiBaseFromTheContextPath) {
    EXPECT_EQ(dv::initialize::apiBase(""), "/v1");
    EXPECT_EQ(dv::initialize::apiBase("/api/"), "/api/v1");
    EXPECT_EQ(dv::initialize::apiBase("/api"), "/apiv1");
}

TEST(AppAssembly, GroupsMiddlewareAndTheirOrder) {
    AppUnderTest t(configWith("", true));
    // One letter per mount: "w" from Wiring, then "r" from AfterRoutes, both run before the
    // constructor returns.
    EXPECT_EQ(t.order, "wr");
    const dv::test::Headers origin = {{"Origin", "https://x.example"}};

    // Ahead of the global middleware: no CORS headers.
    auto r = dv::test::get(t.port, "/healthz", origin);
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.hasHeader("Access-Control-Allow-Origin"));
    r = dv::test::get(t.port, "/swagger/index.html", origin);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_FALSE(r.hasHeader("Access-Control-Allow-Origin"));
    auto doc = nlohmann::json::parse(dv::test::get(t.port, "/swagger/doc.json").body);
    EXPECT_EQ(doc["openapi"], "3.0.3");
    EXPECT_TRUE(doc["paths"].contains("/v1/sys/user/page"));
    EXPECT_EQ(doc["paths"]["/v1/ai-gateway/openai/{path}"]["get"]["tags"][0], "ai-gateway");

    // Behind it: CORS on every answer; a preflight never meets the token check.
    r = dv::test::request(t.port, "OPTIONS", "/v1/sys/user/page", {},
                          {{"Origin", "https://x.example"}, {"Access-Control-Request-Method", "POST"}});
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(t.tokenChecks.load(), 0);
    r = dv::test::request(t.port, "POST", "/v1/sys/user/page", "{}", origin);
    // Even a refused request carries the CORS header; without it a browser would hide the refusal
    // from the calling page.
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(nlohmann::json::parse(r.body)["code"], "2");
    // Upper case in the path and a trailing slash still reach the same route.
    r = dv::test::request(t.port, "POST", "/V1/SYS/user/page/", "{}", {{"accessToken", "good"}});
    EXPECT_EQ(nlohmann::json::parse(r.body)["data"], "users");

    // "/ai/" middleware covers its group only, never "/ai-gateway/".
    r = dv::test::get(t.port, "/v1/ai/gateway/summary");
    EXPECT_EQ(r.header("X-Ai-Group"), "1");
    r = dv::test::get(t.port, "/v1/ai-gateway/openai/models");
    EXPECT_EQ(r.body, "proxied models");
    EXPECT_FALSE(r.hasHeader("X-Ai-Group"));
    EXPECT_EQ(nlohmann::json::parse(dv::test::postJson(t.port, "/v1/base/login", "{}").body)["data"], "signed in");
    // Only the two POSTs to user/page count, one refused and one accepted. The preflight, AI,
    // gateway and login requests added nothing.
    EXPECT_EQ(t.tokenChecks.load(), 2);
}

TEST(AppAssembly, WebClientAndCatchAll) {
    AppUnderTest t(configWith("/api/", false));
    EXPECT_EQ(nlohmann::json::parse(dv::test::postJson(t.port, "/api/v1/base/login", "{}").body)["code"], "1");

    auto r = dv::test::request(t.port, "POST", "/nowhere");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("Location"), "/");
    EXPECT_EQ(dv::test::request(t.port, "POST", "/v1/base/login").status, 302);  // the base moved
    // "/" is the target of the catch-all redirect, so redirecting it as well would loop. It gets a
    // 404 instead.
    r = dv::test::request(t.port, "POST", "/");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "Cannot POST /");

    auto web = dv::http::embeddedFiles("web");
    // The checks above need no web files and have already run; the rest is skipped without them.
    if (web.empty()) GTEST_SKIP() << "web client not built into this binary";
    std::string index;
    std::string asset;
    for (const auto& f : web) {
        if (f.path == "index.html") index = std::string(f.data);
        if (f.path.starts_with("assets/") && f.path.ends_with(".js") && asset.empty()) asset = std::string(f.path);
    }
    // Client-side routes have no file of their own and get the index page. With Swagger off, its
    // path is treated the same way.
    for (const char* path : {"/", "/ai-gateway/overview", "/swagger/index.html"}) {
        r = dv::test::get(t.port, path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.body, index) << path;
        EXPECT_EQ(r.header("Cache-Control"), "no-store") << path;
    }
    if (!asset.empty()) {
        r = dv::test::get(t.port, "/" + asset);
        EXPECT_EQ(r.header("Content-Type"), "text/javascript; charset=utf-8");
        EXPECT_EQ(r.header("Cache-Control"), "public, max-age=31536000, immutable");
        // Built in compressed form: the same bytes once decoded.
        auto gz = dv::test::get(t.port, "/" + asset, {{"Accept-Encoding", "gzip"}});
        auto plain = dv::test::get(t.port, "/" + asset);
        EXPECT_EQ(gz.header("Vary"), "Accept-Encoding");
        if (gz.header("Content-Encoding") == "gzip") {
            z_stream z{};
            // 31 is the largest window, 15 bits, plus 16 to expect a gzip header and trailer.
            inflateInit2(&z, 31);
            // The spare byte leaves room for output one byte too long, which the comparison below
            // would then show.
            std::string out(plain.body.size() + 1, '\0');
            z.next_in = reinterpret_cast<Bytef*>(gz.body.data());
            z.avail_in = static_cast<uInt>(gz.body.size());
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
            // avail_out is the unused space: for a 100-byte body, 101 - 1 gives 100.
            out.resize(out.size() - z.avail_out);
            inflateEnd(&z);
            EXPECT_EQ(out, plain.body);
        }
        r = dv::test::get(t.port, "/assets/");
        EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
        // substr(7) drops "assets/", so "assets/a.js" is looked up as "a.js" in the directory
        // page.
        EXPECT_NE(r.body.find(asset.substr(7)), std::string::npos) << r.body;
    }
}

TEST(AppAssembly, ShutdownEndsEventStreamsAndServeReturns) {
    auto t = std::make_unique<AppUnderTest>(configWith("", false));
    dv::test::Connection stream(t->port);
    stream.send(dv::test::formatRequest("GET", "/v1/ai-applications/remote-agent/agent/events", {}, {}));
    EXPECT_EQ(stream.readHead().status, 200);
    // Having the first chunk proves the handler is streaming before shutdown begins.
    EXPECT_EQ(stream.readChunk(), ": keepalive\n\n");
    // Runs on another thread so the wait below can put a time limit on shutdown and join.
    auto done = std::async(std::launch::async, [&] {
        t->app->shutdown();
        t->thread.join();
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Keepalives sent before the stop may still be queued; they are read off first so that the
    // close can be seen.
    while (stream.readChunk()) {
    }
    EXPECT_TRUE(stream.closedByPeer());
}

}  // namespace
