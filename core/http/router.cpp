/*
 * Compiles registered patterns into segment lists and walks them in order for each request. Group
 * methods prepend their prefix and append entries to the Router they point to; handle then starts
 * a Context at the first entry, and next runs one matching handler per call. The place in the list
 * is kept in the Context, not in the Router, so handling a request changes nothing here.
 * Registration has to be over before requests run, since next and routeFor hand out references
 * into the entry vector that growth would invalidate.
 */
#include "core/http/router.h"

#include "core/error.h"
#include "toolkit/strings.h"

namespace dv::http {

// One path in two spellings. The segment offsets index both, because ASCII lower-casing keeps the
// length; the view owns nothing, so its strings and vector must outlive it.
struct Router::PathView {
    std::string_view original;
    std::string_view lower;
    const std::vector<std::pair<std::size_t, std::size_t>>& segments;
};

namespace {
// Returns offset and length pairs, skipping the leading slash: "/v1/user" gives (1,2) and (4,4),
// "/" gives none. An inner double slash yields an empty segment.
std::vector<std::pair<std::size_t, std::size_t>> splitSegments(std::string_view path) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    std::size_t pos = 1;
    while (pos <= path.size()) {
        auto slash = path.find('/', pos);
        if (slash == std::string_view::npos) slash = path.size();
        // Nothing follows the last slash, so "/a/" splits like "/a".
        if (slash == path.size() && slash == pos) break;
        out.emplace_back(pos, slash - pos);
        pos = slash + 1;
    }
    return out;
}
}  // namespace

// An empty path leaves the prefix without its trailing slashes: "/v1/" and "/" give "/v1", while
// two empty parts give "/".
std::string joinPath(std::string_view prefix, std::string_view path) {
    std::string out(prefix);
    while (!out.empty() && out.back() == '/') out.pop_back();
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (!path.empty()) {
        out.push_back('/');
        out.append(path);
    }
    if (out.empty()) out.push_back('/');
    return out;
}

Router::Router() = default;

Group Router::root() { return Group(*this, ""); }

void Router::add(bool middleware, std::string method, std::string pattern, Handler h, RouteOptions options) {
    // The server calls routeFor only when this flag is set, so an option it must know before
    // dispatch has to be tested here.
    if (options.bodyLimit || options.onBodyTooLarge || options.ioThread) routeLimits_ = true;
    // The pattern is copied, not moved: it is still parsed below, and the entry keeps the text as
    // registered.
    Entry e{middleware, std::move(method), pattern, {}, std::move(h), std::move(options)};
    if (pattern.empty() || pattern[0] != '/') pattern.insert(pattern.begin(), '/');
    for (auto [off, len] : splitSegments(pattern)) {
        std::string_view s = std::string_view(pattern).substr(off, len);
        if (!s.empty() && s[0] == ':') {
            e.segments.push_back({Segment::Param, std::string(s.substr(1))});
        } else if (s == "*") {
            e.segments.push_back({Segment::Wildcard, "*"});
            // Whatever a pattern has after "*" is dropped.
            break;
        } else {
            e.segments.push_back({Segment::Literal, toolkit::asciiLower(s)});
        }
    }
    entries_.push_back(std::move(e));
}

// With `bind` null this only tests; otherwise it also refills the context's parameters, which may
// be left partial if the match fails. A GET entry takes HEAD too, so one registered before a HEAD
// route wins.
bool Router::matches(const Entry& e, std::string_view method, const PathView& p, Context* bind) {
    if (!e.method.empty() && e.method != method && !(method == "HEAD" && e.method == "GET")) return false;
    const auto& segs = p.segments;
    const std::size_t n = segs.size();
    if (bind) bind->params_.clear();
    for (std::size_t i = 0; i < e.segments.size(); ++i) {
        const Segment& s = e.segments[i];
        if (s.kind == Segment::Wildcard) {
            if (bind) {
                std::string_view rest = i < n ? p.original.substr(segs[i].first) : std::string_view{};
                bind->params_.emplace_back(s.text, std::string(rest));
            }
            return true;
        }
        if (i >= n) return false;
        auto [off, len] = segs[i];
        if (s.kind == Segment::Literal) {
            if (p.lower.substr(off, len) != s.text) return false;
        } else {
            // A parameter needs text: "/user/:id" does not match "/user//".
            if (len == 0) return false;
            if (bind) bind->params_.emplace_back(s.text, std::string(p.original.substr(off, len)));
        }
    }
    // Middleware may leave segments over, a route may not.
    return e.middleware || n == e.segments.size();
}

void Router::next(Context& ctx) const {
    PathView view{ctx.path_, ctx.lowerPath_, ctx.segments_};
    while (ctx.position_ < entries_.size()) {
        // The position moves on before the handler runs, so a nested call to next resumes at the
        // following entry.
        const Entry& e = entries_[ctx.position_++];
        if (!matches(e, ctx.req_.method, view, nullptr)) continue;
        // Parameters are bound in a second pass, once the route is known to match, so failed
        // candidates leave none behind.
        if (!e.middleware) matches(e, ctx.req_.method, view, &ctx);
        e.handler(ctx);
        return;
    }
    // A path known only under other methods ends here as well, with 404.
    throw Error("Cannot " + ctx.req_.method + " " + ctx.path_, 404);
}

void Router::handle(Context& ctx) const {
    ctx.router_ = this;
    // Starting from zero lets the server run a deferred request again with the same context.
    ctx.position_ = 0;
    try {
        next(ctx);
    } catch (...) {
        answerError(ctx, std::current_exception());
    }
    if (!ctx.deferred_) ctx.carried_.reset();
}

const RouteOptions* Router::routeFor(std::string_view method, std::string_view path) const {
    // The target arrives with its query, which must not take part in matching.
    path = path.substr(0, path.find('?'));
    std::string original(path);
    if (original.empty() || original[0] != '/') original.insert(original.begin(), '/');
    std::string lower = toolkit::asciiLower(original);
    auto segs = splitSegments(original);
    PathView view{original, lower, segs};
    for (const Entry& e : entries_)
        if (!e.middleware && matches(e, method, view, nullptr)) return &e.options;
    return nullptr;
}

std::vector<Router::RouteInfo> Router::routes() const {
    std::vector<RouteInfo> out;
    for (const Entry& e : entries_)
        if (!e.middleware) out.push_back({e.method, e.pattern, &e.options});
    return out;
}

Group::Group(Router& router, std::string prefix) : router_(&router), prefix_(std::move(prefix)) {
    while (!prefix_.empty() && prefix_.back() == '/') prefix_.pop_back();
}

Group Group::group(std::string_view prefix) const { return Group(*router_, joinPath(prefix_, prefix)); }

// At the root the pattern "/" has no segments and so matches every path; the empty method matches
// every method.
Group& Group::use(Handler middleware) {
    router_->add(true, "", prefix_.empty() ? "/" : prefix_, std::move(middleware), {});
    return *this;
}

Group& Group::add(std::string_view method, std::string_view path, Handler h, RouteOptions o) {
    router_->add(false, std::string(method), joinPath(prefix_, path), std::move(h), std::move(o));
    return *this;
}

Group& Group::get(std::string_view p, Handler h, RouteOptions o) { return add("GET", p, std::move(h), std::move(o)); }
Group& Group::post(std::string_view p, Handler h, RouteOptions o) { return add("POST", p, std::move(h), std::move(o)); }
Group& Group::put(std::string_view p, Handler h, RouteOptions o) { return add("PUT", p, std::move(h), std::move(o)); }
Group& Group::patch(std::string_view p, Handler h, RouteOptions o) { return add("PATCH", p, std::move(h), std::move(o)); }
Group& Group::del(std::string_view p, Handler h, RouteOptions o) { return add("DELETE", p, std::move(h), std::move(o)); }
Group& Group::head(std::string_view p, Handler h, RouteOptions o) { return add("HEAD", p, std::move(h), std::move(o)); }
Group& Group::options(std::string_view p, Handler h, RouteOptions o) {
    return add("OPTIONS", p, std::move(h), std::move(o));
}
Group& Group::all(std::string_view p, Handler h, RouteOptions o) { return add("", p, std::move(h), std::move(o)); }

}  // namespace dv::http
