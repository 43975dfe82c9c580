#include "core/server_main.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "config/config.h"
#include "config/loader.h"
#include "core/cron.h"
#include "core/error.h"
#include "core/log.h"
#include "core/housekeeping.h"
#include "initialize/initialize.h"
#include "initialize/modules.h"

namespace dv::core {

CommandLine parseCommandLine(const std::string& program, const std::vector<std::string>& args) {
    CommandLine out;
    const std::string usage = "Usage of " + program + ":\n  -c string\n    \tchoose config file.\n";
    auto fail = [&](const std::string& message) {
        out.output = message + "\n" + usage;
        out.exitStatus = 2;
        return out;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& s = args[i];
        if (s.size() < 2 || s[0] != '-') break;
        size_t dashes = 1;
        if (s[1] == '-') {
            dashes = 2;
            if (s.size() == 2) break;  // "--" ends the options
        }
        std::string name = s.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
        std::string value;
        bool hasValue = false;
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            hasValue = true;
        }
        if (name == "c") {
            if (!hasValue) {
                if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
                value = args[++i];
            }
            out.config = value;
            continue;
        }
        if (name == "h" || name == "help") {
            out.output = usage;
            out.exitStatus = 0;
            return out;
        }
        return fail("flag provided but not defined: -" + name);
    }
    return out;
}

std::string resolveConfigPath(const std::string& flagValue) {
    if (!flagValue.empty()) return flagValue;
    if (const char* env = std::getenv("CONFIG"); env && *env) return env;
    return "config.yaml";
}

void runShutdownSteps(const std::vector<Module>& steps, std::chrono::steady_clock::time_point deadline) {
    for (const Module& m : steps) {
        if (!m.shutdown) continue;
        std::string err;
        try {
            err = m.shutdown(deadline);
        } catch (const std::exception& e) {
            err = e.what();
            if (err.empty()) err = "unknown error";
        }
        if (!err.empty()) log::println(m.shutdownLabel.empty() ? err : m.shutdownLabel + " " + err);
    }
}

void runJobs(cron::Scheduler& scheduler) {
    const std::string schedule = config::get()->system.sessionCron;
    auto cleanup = initialize::sessionCleanup();
    scheduler.addJob(schedule, [cleanup] {
        log::debug("session clean-up run");
        if (!cleanup) return;
        try {
            cleanup();
        } catch (const std::exception& e) {
            log::error("delete user session failed", {{"err", e.what()}});
        }
    });
    scheduler.start();
}

}  // namespace dv::core

namespace dv {

namespace {

int signalPipe[2] = {-1, -1};

extern "C" void onSignal(int) {
    int saved = errno;
    char c = 1;
    // Later signals only add bytes that nobody reads; a full pipe drops them.
    if (::write(signalPipe[1], &c, 1) < 0) {
    }
    errno = saved;
}

// Replaces the default action of the four stop signals; from here on a
// signal only wakes the shutdown waiter.
void registerStopSignals() {
    if (::pipe2(signalPipe, O_CLOEXEC) != 0) throw Error("signal pipe: " + std::string(std::strerror(errno)));
    ::fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) ::sigaction(sig, &sa, nullptr);
}

void waitForStopSignal() {
    char c;
    while (::read(signalPipe[0], &c, 1) < 0 && errno == EINTR) {
    }
}

// Ends start-up: the reason on standard error, a non-zero status.
int fail(const std::string& message) {
    std::fflush(stdout);
    std::string text = message;
    if (text.empty() || text.back() != '\n') text += '\n';
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    return 1;
}

// Ends the process once the application's threads may be running: no
// destructors run under their feet.
[[noreturn]] void die(const std::string& message) {
    fail(message);
    std::_Exit(1);
}

int runServer() {
    std::unique_ptr<initialize::App> app;
    try {
        app = initialize::routers();
    } catch (const std::exception& e) {
        die(e.what());
    }
    for (const Module& m : initialize::startSequence()) {
        if (!m.start) continue;
        try {
            m.start();
        } catch (const std::exception& e) {
            die(m.name + ": " + e.what());
        }
    }

    const int64_t port = config::get()->system.port;
    if (port < 0 || port > 65535) die("listen tcp: address " + std::to_string(port) + ": invalid port");
    int bound = 0;
    try {
        bound = app->bind(static_cast<int>(port));
    } catch (const std::exception& e) {
        die(e.what());
    }
    const std::string base = "http://localhost:" + std::to_string(bound);
    log::println("Dorvex " + config::get()->system.version + " is running, web client: " + base);
    log::println("SwaggerApi " + base + "/swagger/index.html");

    // The scheduler lives for the process; its job threads may outlast main.
    auto* scheduler = new cron::Scheduler;
    try {
        core::runJobs(*scheduler);
    } catch (const std::exception& e) {
        die(e.what());
    }

    try {
        registerStopSignals();
    } catch (const std::exception& e) {
        die(e.what());
    }
    initialize::App* served = app.get();
    std::thread waiter([served] {
        waitForStopSignal();
        log::println("Shutdown Server ...");
        try {
            served->shutdown();
        } catch (const std::exception& e) {
            log::println(e.what());
            log::stdlog(std::string("Server Shutdown: ") + e.what());
            std::fflush(stdout);
            std::_Exit(1);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        core::runShutdownSteps(initialize::shutdownSequence(), deadline);
        log::println("Server exit");
    });

    try {
        app->serve();
    } catch (const std::exception& e) {
        die(e.what());
    }
    waiter.join();
    // Every shutdown step has run. The process ends here rather than through
    // the static destructors: a cron job started before the signal may still
    // be running on its own thread, and it must not find the database handle,
    // the configuration or the services destroyed under it.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}

}  // namespace

int serverMain(int argc, char** argv) {
    // A peer that hangs up must not end the process through SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    core::startHousekeeping();
    // Every open stream holds a client socket and an upstream socket: take
    // all the descriptors the system allows.
    if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }

    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    core::CommandLine cl = core::parseCommandLine(argc > 0 ? argv[0] : "dorvex", args);
    if (cl.exitStatus) {
        std::fputs(cl.output.c_str(), stderr);
        return *cl.exitStatus;
    }

    const std::string path = core::resolveConfigPath(cl.config);
    try {
        if (initialize::setupRequired(path)) initialize::runSetup(path);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    try {
        config::loadConfig(path);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    try {
        log::initLogger();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    try {
        initialize::initDatabase();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return runServer();
}

}  // namespace dv
