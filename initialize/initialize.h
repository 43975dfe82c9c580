#pragma once
#include <memory>
#include <string>

namespace dv::initialize {

// First-run setup: true when the configuration file is missing or empty.
bool setupRequired(const std::string& configPath);
// Runs the setup wizard until a submission has prepared the database and
// written the files; throws dv::Error on failure.
void runSetup(const std::string& configPath);

// Opens the configured database, applies the pool limits, migrates every
// table and runs the seed; a failure ends the process (panic-level log).
void initDatabase();

// The assembled HTTP application.
class App {
public:
    virtual ~App() = default;
    // Binds ":port" (every IPv4 interface; 0 lets the system pick) and returns
    // the port actually bound; throws dv::Error when binding fails.
    virtual int bind(int port) = 0;
    // Serves until shutdown() is called from another thread; then returns.
    virtual void serve() = 0;
    // Stops accepting at once, waits for requests in flight, closes idle
    // connections and ends long-lived streams. Throws dv::Error on failure.
    virtual void shutdown() = 0;
};

// Builds the HTTP application: global middleware, route groups, embedded
// web client; wires the applications together and starts their workers.
std::unique_ptr<App> routers();

}  // namespace dv::initialize
