/*
 * Tests the server's start and stop at two levels. Command line parsing, config path choice and
 * the shutdown steps are called directly in the test process. The rest runs the built binary as a
 * child Process in a temporary directory: a test writes the config files there, starts the child,
 * waits for a known output line before it sends requests or signals, and then checks the exit
 * status and the captured output.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/server_main.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "test_util.h"
#include "support/eventually.h"

using dv::core::parseCommandLine;
using dv::core::resolveConfigPath;
using dv::test::ScopedEnv;
using dv::test::TempDir;

// A repeated -c keeps the last value, one or two dashes mean the same, and parsing stops at the
// first argument that is not an option or at "--".
TEST(ServerMain, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        std::string config;
        // No value means that start-up goes on; help ends with 0 and a usage error with 2.
        std::optional<int> status;
        std::string output;  // part of what goes to standard error
    } cases[] = {
        {{}, "", std::nullopt, ""},
        {{"-c", "a.yaml"}, "a.yaml", std::nullopt, ""},
        {{"-c=b.yaml"}, "b.yaml", std::nullopt, ""},
        {{"--c", "c.yaml"}, "c.yaml", std::nullopt, ""},
        {{"-c", "a.yaml", "-c=d.yaml"}, "d.yaml", std::nullopt, ""},
        {{"-c="}, "", std::nullopt, ""},
        {{"-c", "a.yaml", "extra", "-x"}, "a.yaml", std::nullopt, ""},  // after the options: ignored
        {{"--", "-x"}, "", std::nullopt, ""},
        {{"-h"}, "", 0, "Usage of dorvex:\n  -c string\n    \tchoose config file.\n"},
        {{"-help"}, "", 0, "choose config file."},
        {{"--help"}, "", 0, "choose config file."},
        {{"-x"}, "", 2, "flag provided but not defined: -x\nUsage of dorvex:"},
        {{"-c"}, "", 2, "flag needs an argument: -c"},
        {{"-=x"}, "", 2, "bad flag syntax: -=x"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        auto cl = parseCommandLine("dorvex", c.args);
        EXPECT_EQ(cl.config, c.config) << joined;
        EXPECT_EQ(cl.exitStatus, c.status) << joined;
        EXPECT_NE(cl.output.find(c.output), std::string::npos) << joined << "\n" << cl.output;
    }
}

// An explicit path wins over the CONFIG variable, and CONFIG wins over the built-in config.yaml.
TEST(ServerMain, ConfigPathResolution) {
    {
        ScopedEnv env("CONFIG", std::nullopt);
        EXPECT_EQ(resolveConfigPath(""), "config.yaml");
        EXPECT_EQ(resolveConfigPath("x.yaml"), "x.yaml");
    }
    {
        ScopedEnv env("CONFIG", "/etc/dorvex.yaml");
        EXPECT_EQ(resolveConfigPath(""), "/etc/dorvex.yaml");
        EXPECT_EQ(resolveConfigPath("x.yaml"), "x.yaml");
    }
    {
        ScopedEnv env("CONFIG", "");
        EXPECT_EQ(resolveConfigPath(""), "config.yaml");
    }
}

// The first step uses up the whole 100 ms. The later ones still run, in list order, but get the
// same deadline and not a fresh allowance.
TEST(ServerMain, ShutdownStepsShareOneDeadline) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::milliseconds(100);
    std::vector<std::string> calls;
    std::vector<dv::Module> steps = {
        {"review", {}, [&](Clock::time_point d) {
             calls.push_back("review");
             std::this_thread::sleep_until(d);
             return std::string("context deadline exceeded");
         },
         "Code review service shutdown:"},
        {"wechat", {}, [&](Clock::time_point d) {
             // Records "in time" if this step were handed a new deadline after the first one had
             // slept to the old one.
             calls.push_back(Clock::now() >= d ? "wechat expired" : "wechat in time");
             return std::string("context deadline exceeded");
         },
         "WeChat Bot service shutdown:"},
        {"agent", {}, [&](Clock::time_point) {
             calls.push_back("agent");
             // An empty result means success, so this step runs without printing a line.
             return std::string();
         },
         ""},
        {"nothing", {}, {}, ""},
        {"ai", {}, [&](Clock::time_point) -> std::string {
             calls.push_back("ai");
             // A throwing step must not end the shutdown: its text is printed after the label,
             // just like a returned error.
             throw std::runtime_error("flush failed");
         },
         "AI service shutdown:"},
    };
    testing::internal::CaptureStdout();
    dv::core::runShutdownSteps(steps, deadline);
    std::string out = testing::internal::GetCapturedStdout();
    // "nothing" has no function to call and is passed over.
    EXPECT_EQ(calls, (std::vector<std::string>{"review", "wechat expired", "agent", "ai"}));
    EXPECT_EQ(out,
              "Code review service shutdown: context deadline exceeded\n"
              "WeChat Bot service shutdown: context deadline exceeded\n"
              "AI service shutdown: flush failed\n");
}

using dv::test::binaryPath;
using dv::test::kLoggerJson;
using dv::test::Process;

TEST(ServerProcess, StartsRunsTheJobAndShutsDownInOrder) {
    REQUIRE_SERVER_BINARY();
    TempDir dir;
    dv::test::writeFile(dir.file("logger.json"), kLoggerJson);
    // A run every second makes sure that one falls inside the six-second wait below.
    dv::test::writeFile(dir.file("server.yaml"), "system:\n  session-cron: \"@every 1s\"\n");
    Process p(dir.path().string(), {"-c", "server.yaml"});
    ASSERT_TRUE(p.waitForOutput("/swagger/index.html\n")) << p.out() << p.err();
    // The job runs on schedule and logs its run at debug level.
    EXPECT_TRUE(dv::test::eventually(
        [&] { return dv::test::readFile(dir.file("logs/dorvex.log")).find("session clean-up run") != std::string::npos; },
        std::chrono::seconds(6)));
    p.signal(SIGTERM);
    // Waiting for this line first puts the second signal in the middle of the shutdown.
    ASSERT_TRUE(p.waitForOutput("Shutdown Server ...")) << p.out();
    p.signal(SIGINT);  // a second signal changes nothing
    EXPECT_EQ(p.wait(), 0) << p.out() << p.err();

    const std::string& out = p.out();
    size_t cfg = out.find("config file: server.yaml\n");
    // This text also occurs inside the SwaggerApi line, 11 characters in. Without a banner line of
    // its own, the first match would lie behind swagger and the order check below would fail.
    size_t banner = out.find("http://localhost:");
    size_t swagger = out.find("SwaggerApi http://localhost:");
    size_t stop = out.find("Shutdown Server ...\n");
    size_t exit = out.find("Server exit\n");
    ASSERT_NE(cfg, std::string::npos) << out;
    ASSERT_NE(swagger, std::string::npos) << out;
    EXPECT_LT(cfg, banner);
    EXPECT_LT(banner, swagger);
    EXPECT_LT(swagger, stop);
    EXPECT_LT(stop, exit);
    // The API description line names the same port as the banner.
    std::string port = out.substr(banner + 17, out.find('\n', banner) - banner - 17);
    EXPECT_NE(out.find("SwaggerApi http://localhost:" + port + "/swagger/index.html\n"), std::string::npos) << out;
}

// Is there an IPv6 loopback to test against? (Containers may have none.)
bool hasIpv6Loopback() {
    // Fails where the kernel has no IPv6 at all; a kernel that has it but no loopback address is
    // caught by the bind.
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    // The port is zero from the initializer, so the system picks a free one and a port in use
    // cannot make this fail.
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

TEST(ServerProcess, ListensOnBothFamiliesAndStopsAfterABodyStillArriving) {
    REQUIRE_SERVER_BINARY();
    TempDir dir;
    dv::test::writeFile(dir.file("logger.json"), kLoggerJson);
    // An hourly schedule keeps the clean-up job out of this test.
    dv::test::writeFile(dir.file("server.yaml"), "system:\n  session-cron: \"@every 1h\"\n");
    Process p(dir.path().string(), {"-c", "server.yaml"});
    ASSERT_TRUE(p.waitForOutput("/swagger/index.html\n")) << p.out() << p.err();
    const std::string& out = p.out();
    const int port = std::stoi(out.substr(out.find("http://localhost:") + 17));

    EXPECT_EQ(dv::test::get(port, "/healthz").status, 200);
    if (hasIpv6Loopback()) {
        dv::test::Connection v6(port, std::chrono::seconds(10), "::1");
        ASSERT_TRUE(v6.open());
        EXPECT_EQ(v6.request("GET", "/healthz").status, 200);
    }

    // The interim answer shows that the server has the headers; half the
    // body follows, then the stop, then the rest.
    const std::string body = R"({"username":"u","password":"p"})";
    dv::test::Connection c(port);
    c.send("POST /v1/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    ASSERT_EQ(c.readHead().status, 100);
    // Sends 10 of the 31 body bytes, so the request is still incomplete when the signal arrives.
    c.send(body.substr(0, 10));
    p.signal(SIGTERM);
    ASSERT_TRUE(p.waitForOutput("Shutdown Server ...")) << p.out();
    // The remaining 21 bytes go out once the shutdown has begun. A full answer then shows that the
    // server waits for a request it has already started to read.
    c.send(body.substr(10));
    auto r = c.readResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("\"code\":\"0\""), std::string::npos) << r.body;  // the sign-in's own refusal
    EXPECT_EQ(p.wait(), 0) << p.out() << p.err();
}

// In the last case the YAML holds a valid five-field schedule, so the complaint about three fields
// proves that the environment variable replaced it.
TEST(ServerProcess, StartUpFailuresEndWithNonZeroStatus) {
    REQUIRE_SERVER_BINARY();
    struct Case {
        const char* name;
        std::string yaml;
        bool loggerJson;
        std::vector<std::string> env;
        std::string message;
        int status;
    } cases[] = {
        {"unparsable cron", "system:\n  session-cron: \"61 * * * *\"\n", true, {},
         "end of range (61) above maximum (59): 61", 1},
        {"malformed YAML", "system:\n  port: [1,\n", true, {}, "Fatal error config file: While parsing config: ", 1},
        {"missing logger.json", "system:\n  node: 1\n", false, {}, "open logger.json: no such file or directory", 1},
        {"node out of range", "system:\n  node: 1024\n", true, {}, "Node number must be between 0 and 1023", 1},
        {"invalid port", "system:\n  port: 70000\n", true, {}, "invalid port", 1},
        {"cron from the environment", "system:\n  session-cron: \"*/5 * * * *\"\n", true,
         {"DORVEX_SYSTEM_SESSION_CRON=* * *"}, "expected exactly 5 fields, found 3: [* * *]", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.loggerJson) dv::test::writeFile(dir.file("logger.json"), kLoggerJson);
        // No -c is passed below: the child finds this file by its default name.
        dv::test::writeFile(dir.file("config.yaml"), c.yaml);
        Process p(dir.path().string(), {}, c.env);
        EXPECT_EQ(p.wait(), c.status) << p.out() << p.err();
        EXPECT_NE(p.err().find(c.message), std::string::npos) << p.err();
    }
}

TEST(ServerProcess, ConfigFromEnvironmentAndHelp) {
    REQUIRE_SERVER_BINARY();
    TempDir dir;
    {
        // Neither logger.json nor a config file exists yet, so the help and the unknown flag have
        // to be settled before either is read.
        Process p(dir.path().string(), {"-h"});
        EXPECT_EQ(p.wait(), 0);
        EXPECT_NE(p.err().find("choose config file."), std::string::npos);
    }
    {
        Process p(dir.path().string(), {"-verbose"});
        EXPECT_NE(p.wait(), 0);
        EXPECT_NE(p.err().find("flag provided but not defined: -verbose"), std::string::npos);
    }
    dv::test::writeFile(dir.file("logger.json"), kLoggerJson);
    // The bad schedule makes the child end by itself; with a valid one it would keep serving and
    // wait would have nothing to return.
    dv::test::writeFile(dir.file("env.yaml"), "system:\n  session-cron: \"bad\"\n");
    Process p(dir.path().string(), {}, {"CONFIG=env.yaml"});
    EXPECT_EQ(p.wait(), 1);
    // The chosen config file is announced before the failure, which is how the test knows that
    // CONFIG was followed.
    EXPECT_NE(p.out().find("config file: env.yaml"), std::string::npos) << p.out();
}
