#include "core/memory.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace dv::core {

void limitMallocArenas(int perCore) {
    if (std::getenv("MALLOC_ARENA_MAX")) return;
    int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    mallopt(M_ARENA_MAX, std::max(1, perCore) * cores);
}

void startMemoryReturn(std::chrono::milliseconds every) {
    static std::once_flag once;
    std::call_once(once, [every] {
        // Lives for the process; a trim of idle arenas takes well under a
        // millisecond, and one of a busy arena waits only for its lock.
        std::thread([every] {
            for (;;) {
                std::this_thread::sleep_for(every);
                malloc_trim(0);
            }
        }).detach();
    });
}

}  // namespace dv::core
