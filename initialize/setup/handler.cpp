/*
 * Routes the wizard's requests, checks the setup token and carries a submission through to the
 * written files. handle() serves the page without a token, redirects unknown routes to it, and
 * lets the two API calls through only after authorized() accepts them. submit() works in a fixed
 * order: parse, fill in defaults, validate, build the configuration, prepare the database, write
 * the files. The atomic busy_ admits one submission at a time; a failure answered with 400 clears
 * it, success leaves it set.
 */
#include "initialize/setup/handler.h"

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "toolkit/crypto.h"

namespace dv::initialize::setup {
namespace {

void answer(Exchange& x, int status, const nlohmann::json& body) {
    x.status = status;
    x.contentType = "application/json; charset=utf-8";
    x.responseBody = body.dump();
}
// Code "0" marks a failure in the body whatever the HTTP status; successful answers carry "1".
void fault(Exchange& x, int status, std::string_view msg) {
    answer(x, status, nlohmann::json{{"code", "0"}, {"msg", msg}});
}

// Only `path` is lowered, so `want` must be given in lower case. "/API/Init/Meta/" matches
// "/api/init/meta"; the size check keeps "/" itself from being cut to nothing.
bool pathIs(std::string_view path, std::string_view want) {
    // Like every route of the system: no regard to letter case or a trailing slash.
    if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.size() != want.size()) return false;
    for (std::size_t i = 0; i < path.size(); ++i) {
        char c = path[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != want[i]) return false;
    }
    return true;
}

}  // namespace

Handler::Handler(Wizard::Options options) : options_(std::move(options)) {}

// The header wins and the query is read only when it is empty. An empty configured token refuses
// everybody, even a request that offers none.
bool Handler::authorized(const Exchange& x) const {
    std::string offered(x.header("X-Setup-Token"));
    if (offered.empty()) offered = x.query("token");
    return !options_.token.empty() && toolkit::constantTimeEqual(offered, options_.token);
}

void Handler::handle(Exchange& x, const std::function<void()>& onSuccess) {
    const bool get = x.method == "GET";
    if (get && pathIs(x.path, "/")) {
        x.status = 200;
        x.contentType = "text/html; charset=utf-8";
        x.responseBody = std::string(pageHtml());
        return;
    }
    const bool isMeta = get && pathIs(x.path, "/api/init/meta");
    const bool isSubmit = x.method == "POST" && pathIs(x.path, "/api/init/config");
    // The method counts too: a GET of the submission path is redirected like an unknown one.
    if (!isMeta && !isSubmit) {
        x.status = 302;
        x.location.assign(1, '/');  // assignment from a literal trips a g++ 12 false warning
        return;
    }
    if (!authorized(x)) {
        fault(x, 401, "初始化令牌无效，请使用服务启动时输出的完整地址打开初始化页面");
        return;
    }
    if (isMeta) meta(x);
    else submit(x, onSuccess);
}

void Handler::meta(Exchange& x) const {
    answer(x, 200,
           nlohmann::json{{"code", "1"},
                          {"msg", "ok"},
                          {"data",
                           {{"configPath", options_.configPath},
                            {"defaults", nlohmann::json::parse(metaDefaultsJson())}}}});
}

void Handler::submit(Exchange& x, const std::function<void()>& onSuccess) {
    bool expected = false;
    // Test and set are one step, so two simultaneous submissions cannot both pass. The loser
    // leaves the flag alone, as it belongs to the running one.
    if (!busy_.compare_exchange_strong(expected, true)) {
        fault(x, 409, "初始化正在执行，请勿重复提交");
        return;
    }
    Request r;
    try {
        r = parseRequest(x.body);
    } catch (const Error&) {
        busy_.store(false);
        fault(x, 400, "初始化参数格式错误");
        return;
    }
    // Defaults must precede validation: an omitted port is 0 here and would fail the range check.
    applyDefaults(r);
    if (auto problem = validate(r)) {
        busy_.store(false);
        fault(x, 400, *problem);
        return;
    }
    try {
        SetupConfig config = buildConfig(r);
        // The database first: a connection that fails leaves no file behind.
        if (options_.prepareDatabase) options_.prepareDatabase(r, config.server.database);
        else initializeSetupDatabase(r.adminUsername, r.adminPassword, config.server.database);
        // The configuration file comes last, so a failed logger write leaves none behind to make
        // writeSetupConfig() refuse a retry.
        writeSetupLoggerConfig(options_.loggerPath);
        writeSetupConfig(options_.configPath, config);
    } catch (const std::exception& e) {
        busy_.store(false);
        fault(x, 400, std::string("初始化失败：") + e.what());
        return;
    }
    // The flag stays set: the wizard is done and any later submission is refused.
    answer(x, 200,
           nlohmann::json{{"code", "1"},
                          {"msg", "初始化成功"},
                          {"data",
                           {{"configPath", options_.configPath},
                            {"redirectPath", redirectAddress(x.header("X-Forwarded-Host"), x.header("Host"), r.port)},
                            {"autoRestart", true}}}});
    if (onSuccess) onSuccess();
}

}  // namespace dv::initialize::setup
