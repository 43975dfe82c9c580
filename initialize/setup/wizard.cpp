// The wizard's own small server and the start-up entry points.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/error.h"
#include "core/http/router.h"
#include "core/http/server.h"
#include "initialize/initialize.h"
#include "initialize/setup/handler.h"
#include "initialize/setup/setup.h"

namespace dv::initialize {
namespace setup {

// The framework's default request body limit for the wizard: 4 MiB.
constexpr std::size_t kWizardBodyLimit = 4u << 20;

struct Wizard::Impl {
    explicit Impl(Options o) : port(o.port), handler(std::move(o)) {
        router.root().all("/*", [this](http::Context& ctx) { serveOne(ctx); });
        router.root().all("/", [this](http::Context& ctx) { serveOne(ctx); });
        http::Server::Options so;
        so.bodyLimit = kWizardBodyLimit;
        server = std::make_unique<http::Server>(router, so);
    }

    void serveOne(http::Context& ctx) {
        Exchange x;
        x.method = ctx.method();
        x.path = ctx.path();
        x.header = [&](std::string_view n) { return ctx.header(n); };
        x.query = [&](std::string_view n) { return ctx.query(n); };
        x.body = ctx.body();
        handler.handle(x, [this] { scheduleStop(); });
        ctx.status(x.status);
        if (!x.location.empty()) ctx.setHeader("Location", x.location);
        if (!x.contentType.empty()) ctx.setHeader("Content-Type", x.contentType);
        ctx.setHeader("Cache-Control", "no-store");
        ctx.send(std::move(x.responseBody));
    }

    // The answer is written first; 300 ms later the server stops gracefully.
    void scheduleStop() {
        std::lock_guard lock(mu);
        if (stopper.joinable()) return;
        stopper = std::thread([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            server->stop();
        });
    }

    int port;
    Handler handler;
    http::Router router;
    std::unique_ptr<http::Server> server;
    std::mutex mu;
    std::thread stopper;
};

Wizard::Wizard(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Wizard::~Wizard() {
    if (impl_->stopper.joinable()) impl_->stopper.join();
}

int Wizard::bind() { return impl_->server->bind("", impl_->port); }

void Wizard::serve() {
    impl_->server->serve();
    // serve() returns once stop() has finished; the stopper is done with it.
    if (impl_->stopper.joinable()) impl_->stopper.join();
    // Destroying the server closes the listening socket for good, so the
    // configured server may take the same port at once.
    impl_->server.reset();
}

}  // namespace setup

bool setupRequired(const std::string& configPath) {
    struct stat st{};
    if (::stat(configPath.c_str(), &st) != 0) return errno == ENOENT;
    return st.st_size == 0;
}

void runSetup(const std::string& configPath) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(configPath, ec);
    if (ec) throw Error("resolve config path: " + ec.message());

    setup::Wizard::Options options;
    options.configPath = absolute.lexically_normal().string();
    // Whoever reaches the port first would otherwise choose the database and
    // the administrator password: the API takes only this one-time token.
    options.token = setup::secureRandomString(32);
    // 9527 in production; the browser test takes any free port with "0".
    if (const char* p = std::getenv("DORVEX_SETUP_PORT"); p && *p) {
        char* end = nullptr;
        long v = std::strtol(p, &end, 10);
        if (*end != '\0' || v < 0 || v > 65535) throw Error(std::string("invalid DORVEX_SETUP_PORT: ") + p);
        options.port = static_cast<int>(v);
    }
    setup::Wizard wizard(options);
    int port = wizard.bind();

    std::string url = "http://localhost:" + std::to_string(port) + "/?token=" + options.token;
    std::printf("首次运行，请在浏览器中完成初始化：%s\n", url.c_str());
    std::fflush(stdout);
    std::jthread browser([url](std::stop_token stop) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, stop, std::chrono::milliseconds(500), [] { return false; }) && !stop.stop_requested())
            setup::openBrowser(url);
    });
    wizard.serve();
}

}  // namespace dv::initialize
