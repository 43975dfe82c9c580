#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http/context.h"

// Routing in registration order: every middleware and route sits in one
// ordered list, and a request meets the entries that match it in that order.
// Paths match without regard to letter case and with or without a trailing
// slash; ":name" takes one segment, "*" the rest of the path. Middleware of a
// group with the prefix P covers P itself and the paths below "P/", never a
// sibling whose name merely starts with P.
namespace dv::http {

// The server-wide request body limit: 26 MiB.
inline constexpr std::size_t kDefaultBodyLimit = 27262976;

struct RouteOptions {
    // Largest accepted body in bytes; 0 keeps the server's limit.
    std::size_t bodyLimit = 0;
    // Answers a body over the limit in the route's own format (the body is
    // not read and Context::bodyTooLarge() is true); without it the server
    // answers 413 as plain text.
    Handler onBodyTooLarge;
    // OpenAPI operation fields for the API description (summary, tags,
    // requestBody, ...); merged over what the router derives itself.
    nlohmann::json doc;
    // Runs the request (every middleware on its path and the handler) on
    // the connection's I/O thread, saving the hand-off to a worker and back:
    // none of them may block there. A handler that finds it has to block
    // calls Context::deferToWorker before it has changed anything outside
    // the context, and the server runs the request again from the first
    // middleware on a worker. A body with a content encoding goes to a worker
    // at once, to be decoded there.
    bool ioThread = false;

    // RouteOptions::limit(8 << 20, answerOversize)
    static RouteOptions limit(std::size_t bytes, Handler onTooLarge = nullptr) {
        RouteOptions o;
        o.bodyLimit = bytes;
        o.onBodyTooLarge = std::move(onTooLarge);
        return o;
    }
    // RouteOptions::described({{"summary", "..."}})
    static RouteOptions described(nlohmann::json operation) {
        RouteOptions o;
        o.doc = std::move(operation);
        return o;
    }
};

class Group;

class Router {
public:
    Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // The group at the root ("").
    Group root();

    // Runs the request through the list. Errors that escape every
    // middleware get the default error answer.
    void handle(Context& ctx) const;

    // Options of the first route that takes the request, if any; used by the
    // server to pick the body limit before reading the body.
    const RouteOptions* routeFor(std::string_view method, std::string_view path) const;
    // Whether any route has a body limit, an oversize answer or a thread of
    // its own.
    bool hasRouteLimits() const { return routeLimits_; }

    struct RouteInfo {
        std::string method;   // "" for every method
        std::string pattern;  // as registered, e.g. "/v1/sys/user/:id"
        const RouteOptions* options;
    };
    std::vector<RouteInfo> routes() const;

private:
    friend class Group;
    friend class Context;
    struct Segment {
        enum Kind { Literal, Param, Wildcard } kind;
        std::string text;  // lower-cased literal, or the parameter's name
    };
    struct Entry {
        bool middleware;
        std::string method;  // "" = any
        std::string pattern;
        std::vector<Segment> segments;
        Handler handler;
        RouteOptions options;
    };
    struct PathView;

    void add(bool middleware, std::string method, std::string pattern, Handler h, RouteOptions options);
    static bool matches(const Entry& e, std::string_view method, const PathView& path, Context* bind);
    void next(Context& ctx) const;

    std::vector<Entry> entries_;
    bool routeLimits_ = false;
};

class Group {
public:
    Group(Router& router, std::string prefix);

    // A sub-group; "ai/" below "/v1" gives "/v1/ai".
    Group group(std::string_view prefix) const;
    // Middleware for the paths this group covers, from here on.
    Group& use(Handler middleware);

    Group& get(std::string_view path, Handler h, RouteOptions o = {});
    Group& post(std::string_view path, Handler h, RouteOptions o = {});
    Group& put(std::string_view path, Handler h, RouteOptions o = {});
    Group& patch(std::string_view path, Handler h, RouteOptions o = {});
    Group& del(std::string_view path, Handler h, RouteOptions o = {});
    Group& head(std::string_view path, Handler h, RouteOptions o = {});
    Group& options(std::string_view path, Handler h, RouteOptions o = {});
    // Every method.
    Group& all(std::string_view path, Handler h, RouteOptions o = {});
    Group& add(std::string_view method, std::string_view path, Handler h, RouteOptions o = {});

    const std::string& prefix() const { return prefix_; }
    Router& router() const { return *router_; }

private:
    Router* router_;
    std::string prefix_;
};

// The handler that calls api.method(ctx): g.post("save", http::bind(api, &ProjectApi::Save)).
// The api object must outlive the router (API groups are process-wide or
// owned by the test fixture that owns the server).
template <class Api, class Method>
Handler bind(Api& api, Method method) {
    return [&api, method](Context& c) { (api.*method)(c); };
}

// Joins a prefix and a path with exactly one "/" between them.
std::string joinPath(std::string_view prefix, std::string_view path);

}  // namespace dv::http
