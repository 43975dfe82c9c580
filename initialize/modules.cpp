// The one place where the subsystems' start and shutdown steps are listed.
// Each subsystem adds its Module here, in both lists where it takes part.
#include "initialize/modules.h"

#include "app/ai/model/ai_models.h"
#include "app/ai/service/ai_service_group.h"
#include "app/sys/service/seed.h"
#include "app/sys/service/user_service.h"

namespace dv::initialize {

std::vector<Module> startSequence() { return {}; }

std::vector<Module> shutdownSequence() {
    return {
        {"ai", nullptr, [](std::chrono::steady_clock::time_point deadline) { return ai::shutdownAI(deadline); },
         "AI service shutdown:"},
    };
}

void registerSchemas() {
    sys::registerSystemSchema();
    ai::registerAITables();
}

namespace {
// Also registered before main, so that every path that migrates a database
// (start-up, the setup wizard) sees the same tables and seed hooks.
[[maybe_unused]] const bool schemasRegistered = (registerSchemas(), true);
}  // namespace

std::function<void()> sessionCleanup() {
    return [] { sys::userService().DeleteExpiredSession(); };
}

}  // namespace dv::initialize
