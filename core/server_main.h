#pragma once

namespace dv {
// The whole process: options, first-run setup, configuration, logging,
// database, HTTP server, and the ordered shutdown. Returns the exit status.
int serverMain(int argc, char** argv);
}  // namespace dv
