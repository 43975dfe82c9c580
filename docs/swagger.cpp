/*
 * Serves the API description page and builds its OpenAPI document from the router's own route
 * table. describe starts from an embedded base document, turns each route pattern into an OpenAPI
 * path with parameters, and derives a tag and a security scheme from the path's segments.
 * registerSwagger wires this to one wildcard route that redirects, answers with the cached
 * document or serves an embedded file. The handler keeps a reference to the router, which
 * therefore has to outlive it.
 */
#include "docs/swagger.h"

#include <memory>
#include <mutex>

#include "core/error.h"
#include "core/http/embedded.h"
#include "core/http/static_files.h"

namespace dv::docs {

namespace {
std::vector<std::string> split(std::string_view path) {
    std::vector<std::string> out;
    while (!path.empty()) {
        auto slash = path.find('/');
        auto seg = path.substr(0, slash);
        if (!seg.empty()) out.emplace_back(seg);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// Parsing runs with exceptions off: malformed JSON gives a discarded value, which is no object, so
// the search falls through to the minimal document below.
nlohmann::json baseDocument() {
    for (const auto& f : http::embeddedFiles("swagger")) {
        if (f.path != "openapi.base.json") continue;
        auto doc = nlohmann::json::parse(f.data, nullptr, false);
        if (doc.is_object()) return doc;
    }
    return {{"openapi", "3.0.3"}, {"info", {{"title", "Dorvex API"}, {"version", "1.0"}}}};
}
}  // namespace

nlohmann::json describe(const http::Router& router, const std::string& apiBase) {
    nlohmann::json doc = baseDocument();
    nlohmann::json& paths = doc["paths"];
    paths = nlohmann::json::object();
    auto baseSegs = split(apiBase);
    for (const auto& route : router.routes()) {
        if (route.pattern.starts_with("/swagger")) continue;
        auto segs = split(route.pattern);
        std::string path;
        nlohmann::json params = nlohmann::json::array();
        for (const auto& s : segs) {
            path += '/';
            if (s[0] == ':' || s == "*") {
                std::string name = s == "*" ? "path" : s.substr(1);
                path += "{" + name + "}";
                params.push_back({{"name", name}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}});
            } else {
                path += s;
            }
        }
        if (path.empty()) path = "/";

        // Operations are grouped by the route group below the API base.
        std::string tag = "root";
        // The size test has to come first: std::equal with three iterators would read past a
        // shorter segs. Being strict, it also guarantees that segs[baseSegs.size()] exists.
        bool underBase = segs.size() > baseSegs.size() && std::equal(baseSegs.begin(), baseSegs.end(), segs.begin());
        if (underBase) {
            const auto& first = segs[baseSegs.size()];
            tag = first;
            // With the base "/api", "/api/sys/users" gets the tag "sys", "/api/apps/chat/x" gets
            // "apps/chat", and "/api/login" ends up as "public" because nothing follows its first
            // segment.
            if ((first == "ai-applications" || first == "apps") && segs.size() > baseSegs.size() + 1)
                tag += "/" + segs[baseSegs.size() + 1];
            if (first.starts_with(":") || segs.size() == baseSegs.size() + 1) tag = "public";
        }
        // Stays null for other tags, and the operation then carries no security member.
        nlohmann::json security;
        if (tag == "sys" || tag == "ai" || tag.starts_with("ai-applications")) security = {{{"accessToken", nlohmann::json::array()}}};
        else if (tag == "remote-agent") security = {{{"agentToken", nlohmann::json::array()}}};
        else if (tag == "ai-gateway") security = {{{"gatewayKey", nlohmann::json::array()}}};

        std::vector<std::string> methods;
        if (route.method.empty()) methods = {"get", "post", "put", "patch", "delete"};
        else methods = {toolkit::asciiLower(route.method)};
        for (const auto& m : methods) {
            nlohmann::json op = {{"tags", {tag}},
                                 {"summary", route.method.empty() ? "* " + route.pattern : route.method + " " + route.pattern},
                                 {"responses", {{"200", {{"description", "OK"}}}}}};
            if (!params.empty()) op["parameters"] = params;
            if (!security.is_null()) op["security"] = security;
            if (m == "post" || m == "put" || m == "patch")
                op["requestBody"] = {{"content", {{"application/json", {{"schema", {{"type", "object"}}}}}}}};
            // Merged last, so a route's own fields win over the generated ones; as a JSON merge
            // patch it replaces arrays whole, and a null removes a member.
            if (route.options && route.options->doc.is_object()) op.merge_patch(route.options->doc);
            paths[path][m] = std::move(op);
        }
    }
    return doc;
}

void registerSwagger(http::Group root, const http::Router& router, std::string apiBase) {
    auto files = std::make_shared<http::FileSet>(http::embeddedFiles("swagger"));
    struct Cache {
        std::once_flag once;
        std::string json;
    };
    auto cache = std::make_shared<Cache>();
    root.get("/swagger/*", [files, cache, &router, apiBase](http::Context& c) {
        std::string_view rest = c.param("*");
        if (rest.empty() || rest == "/") return c.redirect("/swagger/index.html", 301);
        if (rest == "doc.json") {
            // The string is written only inside call_once, so later requests read it without a
            // lock. Routes added after the first request do not appear; if describe throws, the
            // next request tries again.
            std::call_once(cache->once, [&] { cache->json = describe(router, apiBase).dump(2); });
            c.setHeader("Content-Type", "application/json");
            c.sendStatic(cache->json);
            return;
        }
        if (const auto* f = files->find(rest)) {
            c.setHeader("Content-Type", f->mime);
            c.sendStatic(f->data);
            return;
        }
        throw Error("Cannot GET " + std::string(c.path()), 404);
    });
}

}  // namespace dv::docs
