#include <sys/stat.h>

#include <cerrno>

#include "core/error.h"
#include "initialize/initialize.h"
#include "initialize/setup/setup.h"

namespace dv::initialize {

bool setupRequired(const std::string& configPath) {
    struct stat st{};
    if (::stat(configPath.c_str(), &st) != 0) return errno == ENOENT;
    return st.st_size == 0;
}

void runSetup(const std::string&) { throw Error("setup wizard not available"); }

}  // namespace dv::initialize
