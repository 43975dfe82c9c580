/*
 * Assembles the HTTP application from a configuration and a list of mounts and returns it behind
 * the App interface. buildApp runs the wiring hooks, then registers root routes, global
 * middleware, the API groups and last the web client, and this order matters because later steps
 * act as fallbacks for earlier ones. The finished router moves into HttpApp, whose server works on
 * it. One thread blocks in serve until another calls shutdown.
 */
#include <cstdio>

#include "core/http/embedded.h"
#include "core/http/middleware.h"
#include "core/http/server.h"
#include "core/http/shutdown.h"
#include "core/http/static_files.h"
#include "core/log.h"
#include "docs/swagger.h"
#include "initialize/routes.h"

namespace dv::initialize {

namespace {

class HttpApp : public App {
public:
    explicit HttpApp(std::unique_ptr<http::Router> router)
        : router_(std::move(router)), server_(std::make_unique<http::Server>(*router_)) {}
    // The server was built on *router_, so it has to be gone before the router is.
    ~HttpApp() override { server_.reset(); }

    int bind(int port) override { return server_->bind("", port); }
    void serve() override { server_->serve(); }
    void shutdown() override {
        // Long polls and event streams wait on the shutdown signal; raising
        // it first lets the wait for requests in flight end.
        dv::shutdown::request();
        server_->stop();
    }

private:
    // Must stay declared before server_: members are initialized in declaration order, and the
    // server's initializer dereferences this pointer.
    std::unique_ptr<http::Router> router_;
    std::unique_ptr<http::Server> server_;
};

void applyStage(const std::vector<Mount>& list, Stage stage, http::Group& group) {
    // An entry with an empty callback is skipped, since calling an empty std::function throws.
    for (const auto& m : list)
        if (m.stage == stage && m.apply) m.apply(group);
}

}  // namespace

std::string_view stagePrefix(Stage stage) {
    switch (stage) {
        case Stage::RemoteAgent: return "/remote-agent/";
        case Stage::Sys: return "/sys/";
        case Stage::Ai: return "/ai/";
        case Stage::AiGateway: return "/ai-gateway/";
        case Stage::CodeReview: return "/ai-applications/code-review/";
        case Stage::RemoteAgentAdmin: return "/ai-applications/remote-agent/";
        case Stage::WechatBot: return "/ai-applications/wechat-bot/";
        // A new group stage needs its own case here and a place in buildApp's loop; without the
        // case its routes would land on the API base itself.
        default: return "";
    }
}

std::string apiBase(std::string_view contextPath) {
    std::string base = contextPath.empty() ? std::string("/") : std::string(contextPath);
    return base + "v1";
}

std::unique_ptr<App> buildApp(const config::Server& config, const std::vector<Mount>& list) {
    auto router = std::make_unique<http::Router>();
    http::Group root = router->root();

    applyStage(list, Stage::Wiring, root);

    const std::string base = apiBase(config.system.contextPath);
    if (config.system.enableSwagger) {
        log::debug("register swagger handler");
        docs::registerSwagger(root, *router, base);
    }
    applyStage(list, Stage::Root, root);

    if (config.system.printRoute) {
        log::debug("use middleware logger");
        root.use(http::requestLogger());
    }
    log::debug("use middleware recover");
    root.use(http::recover());
    log::debug("use middleware cors");
    root.use(http::cors(config.system.allowOrigins.empty() ? "*" : config.system.allowOrigins));

    if (config.system.contextPath.empty()) std::printf("context-path为默认值,路径为/ \n");
    else std::printf("context-path为%s \n", config.system.contextPath.c_str());
    std::fflush(stdout);

    http::Group api = root.group(base);
    applyStage(list, Stage::Public, api);
    // A context path of "/api/" gives the base "/api/v1", so the Ai group sits at "/api/v1/ai/".
    // Each stage gets its own group, which keeps its token and permission checks off the other
    // stages.
    for (Stage s : {Stage::RemoteAgent, Stage::Sys, Stage::Ai, Stage::AiGateway, Stage::CodeReview,
                    Stage::RemoteAgentAdmin, Stage::WechatBot}) {
        http::Group g = api.group(stagePrefix(s));
        applyStage(list, s, g);
    }
    applyStage(list, Stage::AfterRoutes, root);
    log::debug("router register success");
    log::debug("register filesystem handler");

    auto web = std::make_shared<http::FileSet>(http::embeddedFiles("web"), http::embeddedFiles("web_gz"),
                                               http::embeddedFiles("web_br"));
    http::StaticOptions webOptions;
    webOptions.immutableDir = "assets";  // the bundler names these files by their content
    root.use(http::serveStatic(web, "/", webOptions));
    // Last: everything no route took goes back to the web client's start.
    root.use([](http::Context& c) {
        // Without this exception an unanswered "/" would be redirected to itself endlessly.
        if (c.path() == "/") return c.next();
        c.redirect("/", 302);
    });
    return std::make_unique<HttpApp>(std::move(router));
}

std::unique_ptr<App> routers() { return buildApp(*config::get(), mounts()); }

}  // namespace dv::initialize
