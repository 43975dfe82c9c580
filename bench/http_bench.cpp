// Not a test: a server for hand-run load tests (see bench/README.md).
//   build/bench/dorvex_bench --gtest_also_run_disabled_tests --gtest_filter='HttpBench.*'
// serves on DORVEX_BENCH_PORT (default 18080) for DORVEX_BENCH_SECONDS (60).
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/api/response.h"
#include "core/http/middleware.h"
#include "support/test_server.h"

namespace {

TEST(HttpBench, DISABLED_ServeSmallJsonRoute) {
    const char* portEnv = std::getenv("DORVEX_BENCH_PORT");
    const char* secondsEnv = std::getenv("DORVEX_BENCH_SECONDS");
    int port = portEnv ? std::atoi(portEnv) : 18080;
    int seconds = secondsEnv ? std::atoi(secondsEnv) : 60;

    dv::http::Router router;
    auto root = router.root();
    root.use(dv::http::recover());
    root.use(dv::http::cors("*"));
    auto api = root.group("/v1");
    // A handful of groups with middleware ahead of the measured route, as in
    // the assembled application.
    for (const char* g : {"remote-agent", "sys", "ai", "ai-gateway"}) {
        auto group = api.group(g);
        group.use([](dv::http::Context& c) { c.next(); });
        for (int i = 0; i < 20; ++i) group.post("route" + std::to_string(i), [](dv::http::Context&) {});
    }
    api.group("bench").get("json", [](dv::http::Context& c) {
        dv::api::ok(c, {{"id", "1234567890123456789"}, {"name", "bench"}, {"enabled", true}});
    });
    api.group("bench").get("hold", [](dv::http::Context& c) {
        c.waitFor(std::chrono::seconds(25));
        dv::api::ok(c, nullptr);
    });
    dv::http::Server server(router);
    server.bind("127.0.0.1", port);
    std::thread t([&] { server.serve(); });
    std::printf("serving http://127.0.0.1:%d/v1/bench/json for %d s\n", port, seconds);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    server.stop();
    t.join();
}

}  // namespace
