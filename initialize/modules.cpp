// The one place where the subsystems' start and shutdown steps are listed.
// Each subsystem adds its Module here, in each list where it takes part:
//
//   start:    WeChat bots (StartWechatBots), remote-agent liveness tracking
//             (StartLivenessTracking; a failure is a panic-level
//             "start remote agent liveness tracking failed"), code-review
//             workers (StartReview).
//   shutdown: code review ("Code review service shutdown:"), WeChat bots
//             ("WeChat Bot service shutdown:"), remote-agent liveness
//             (StopLivenessTracking, no result), AI service
//             ("AI service shutdown:", closes the call-log writer).
#include "initialize/modules.h"

namespace dv::initialize {

std::vector<Module> startSequence() { return {}; }

std::vector<Module> shutdownSequence() { return {}; }

std::function<void()> sessionCleanup() { return {}; }

}  // namespace dv::initialize
