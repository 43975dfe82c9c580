#pragma once
#include <functional>
#include <vector>

#include "core/module.h"

namespace dv::initialize {

// The subsystems' start steps, in start order: WeChat bots, remote-agent
// liveness tracking, code-review workers.
std::vector<Module> startSequence();
// Their shutdown steps, in shutdown order: code review, WeChat bots,
// remote-agent liveness tracking, AI service.
std::vector<Module> shutdownSequence();
// The body of the session clean-up job (DeleteExpiredSession of the user
// service); throws on failure. Empty while no subsystem provides it.
std::function<void()> sessionCleanup();

}  // namespace dv::initialize
