// Placeholder until the setup wizard lands.
#include <filesystem>

#include "core/error.h"
#include "initialize/initialize.h"

namespace dv::initialize {
bool setupRequired(const std::string& path) {
    std::error_code ec;
    return !std::filesystem::exists(path, ec) || std::filesystem::file_size(path, ec) == 0;
}
void runSetup(const std::string&) { throw Error("setup wizard not available"); }
}  // namespace dv::initialize
