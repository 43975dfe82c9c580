#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/module.h"

namespace dv {
// The whole process: options, first-run setup, configuration, logging,
// database, HTTP server, and the ordered shutdown. Returns the exit status.
int serverMain(int argc, char** argv);
}  // namespace dv

namespace dv::cron {
class Scheduler;
}

namespace dv::core {

struct CommandLine {
    std::string config;              // the value of -c ("" when absent)
    std::optional<int> exitStatus;   // set when the process must end at once
    std::string output;              // what to write to standard error then
};

// Single-dash options in the usual syntax ("-c path", "-c=path", also with
// two dashes); "-h"/"-help" print the usage (status 0); any other option, or
// -c without a value, prints the error and the usage (status 2). Parsing
// stops at the first argument that is not an option, or after "--".
CommandLine parseCommandLine(const std::string& program, const std::vector<std::string>& args);

// The -c value when not empty, else $CONFIG when not empty, else "config.yaml".
std::string resolveConfigPath(const std::string& flagValue);

// Runs each step's shutdown under the one deadline, in order, printing
// "<label> <error>" for a step that fails; later steps run regardless.
void runShutdownSteps(const std::vector<Module>& steps, std::chrono::steady_clock::time_point deadline);

// Adds the session clean-up job on system.session-cron and starts the
// scheduler; throws dv::Error with the parser's message when the schedule does
// not parse.
void runJobs(cron::Scheduler& scheduler);

}  // namespace dv::core
