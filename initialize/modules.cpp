// The one place where the subsystems' start and shutdown steps are listed.
// Each subsystem adds its Module here, in both lists where it takes part.
#include "initialize/modules.h"

namespace dv::initialize {

std::vector<Module> startSequence() { return {}; }

std::vector<Module> shutdownSequence() { return {}; }

std::function<void()> sessionCleanup() { return {}; }

}  // namespace dv::initialize
