#pragma once
// The first-run setup wizard's pieces, exposed for the tests; start-up only
// calls setupRequired() and runSetup() of initialize/initialize.h.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"

namespace dv::initialize::setup {

// The wizard form's submission.
struct Request {
    std::string version;
    int64_t port = 0;
    std::string dbType;
    std::string sqlitePath;
    std::string host;
    std::string databasePort;
    std::string dbName;
    std::string username;
    std::string password;
    std::string dbConfig;
    std::string adminUsername;
    std::string adminPassword;
    int64_t maxIdleConns = 0;
    int64_t maxOpenConns = 0;
    std::string logMode;
    bool enableSwagger = false;
    bool printRoute = false;
    std::string allowOrigins;
};

// The record written as the configuration file.
struct SetupConfig {
    std::string version;
    config::Server server;
};

// The embedded wizard page.
std::string_view pageHtml();

// Parses a submission body; throws dv::Error("初始化参数格式错误") for anything
// that is not a JSON object with members of the right types.
Request parseRequest(std::string_view body);
// The `defaults` member of the meta answer, as JSON text.
std::string metaDefaultsJson();
// Trims, lowers and fills in the defaults of blank members.
void applyDefaults(Request& request);
// The first rule the request breaks, as the message shown to the user.
std::optional<std::string> validate(const Request& request);
// The address of the configured server, seen from the host the browser used.
std::string redirectAddress(std::string_view forwardedHost, std::string_view host, int64_t port);

// n bytes of the cryptographic random source as unpadded URL-safe Base64.
std::string secureRandomString(std::size_t n);
// Fresh secrets and the fixed values around the submitted ones.
SetupConfig buildConfig(const Request& request);
// The configuration file's text; every string is double-quoted so that any
// value reads back unchanged.
std::string renderConfig(const SetupConfig& config);

// Migrates and seeds the database of `database`, with the given administrator.
void initializeSetupDatabase(const std::string& adminUsername, const std::string& adminPassword,
                             const config::Database& database);
// Writes the default logger configuration unless `path` already has content.
void writeSetupLoggerConfig(const std::string& path);
// Writes the configuration file; refuses to replace one that has content.
void writeSetupConfig(const std::string& absolutePath, const SetupConfig& config);

// Opens `url` in the desktop's default browser unless DORVEX_NO_BROWSER is "1".
void openBrowser(const std::string& url);

// The wizard's HTTP server. Tests bind port 0 and call serve() themselves.
class Wizard {
public:
    struct Options {
        std::string configPath;   // absolute
        std::string token;        // one-time setup token; required by the API
        std::string loggerPath = "logger.json";
        int port = 9527;
        // Database preparation; replaced by tests that exercise failures.
        std::function<void(const Request&, const config::Database&)> prepareDatabase;
    };
    explicit Wizard(Options options);
    ~Wizard();
    Wizard(const Wizard&) = delete;
    Wizard& operator=(const Wizard&) = delete;

    // Binds every IPv4 interface; returns the bound port. Throws dv::Error.
    int bind();
    // Serves until a submission has succeeded and the server has stopped; the
    // listener is closed when this returns.
    void serve();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace dv::initialize::setup
