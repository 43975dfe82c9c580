#pragma once
#include <functional>
#include <vector>

#include "core/module.h"

namespace dv::initialize {

// The subsystems' start steps, in start order: WeChat bots
// (StartWechatBots), remote-agent liveness tracking (StartLivenessTracking; a
// failure is a panic-level "start remote agent liveness tracking failed"),
// code-review workers (StartReview).
std::vector<Module> startSequence();
// Their shutdown steps, in shutdown order: code review ("Code review service
// shutdown:"), WeChat bots ("WeChat Bot service shutdown:"), remote-agent
// liveness (StopLivenessTracking, no result), AI service ("AI service
// shutdown:", closes the call-log writer).
std::vector<Module> shutdownSequence();
// Registers every subsystem's tables (in migration order) and seed hooks;
// called once before a database is migrated (start-up, setup wizard).
void registerSchemas();
// The body of the session clean-up job (DeleteExpiredSession of the user
// service); throws on failure. Empty while no subsystem provides it.
std::function<void()> sessionCleanup();

}  // namespace dv::initialize
