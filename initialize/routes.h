#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/http/router.h"
#include "initialize/initialize.h"

// How the subsystems plug into the HTTP application. Each one adds entries
// to the list in initialize/mounts.cpp; the assembly applies them stage by
// stage in the fixed order below, and within a stage in list order, so a
// group's middleware (token check, permission check) is listed before the
// group's routes.
namespace dv::initialize {

enum class Stage {
    Wiring,            // hooks between subsystems and background starts, before any route
    Root,              // at the root, ahead of the global middleware ("/healthz")
    Public,            // on the API base itself, without middleware
    RemoteAgent,       // base + "/remote-agent/"
    Sys,               // base + "/sys/"
    Ai,                // base + "/ai/"
    AiGateway,         // base + "/ai-gateway/"
    CodeReview,        // base + "/ai-applications/code-review/"
    RemoteAgentAdmin,  // base + "/ai-applications/remote-agent/"
    WechatBot,         // base + "/ai-applications/wechat-bot/"
    AfterRoutes,       // after every group, before the web client (review workers)
};

struct Mount {
    Stage stage;
    std::string name;  // what it registers, e.g. "InitUserRouter"
    // Gets the stage's group (the root group for Wiring and AfterRoutes).
    std::function<void(http::Group&)> apply;
};

// Every subsystem's contributions, in order.
const std::vector<Mount>& mounts();

// The group prefix of a stage below the API base ("" for Public, and for
// the stages that are not groups).
std::string_view stagePrefix(Stage stage);

// The API base: the context path directly followed by "v1" ("" counts as
// "/"): "" gives "/v1", "/api/" gives "/api/v1", "/api" gives "/apiv1".
std::string apiBase(std::string_view contextPath);

// The application for a configuration and a list of mounts; routers() is
// buildApp(*config::get(), mounts()).
std::unique_ptr<App> buildApp(const config::Server& config, const std::vector<Mount>& list);

}  // namespace dv::initialize
