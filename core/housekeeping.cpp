#include "core/housekeeping.h"

#include <list>
#include <mutex>
#include <thread>

#include "toolkit/thread_name.h"

namespace dv::core {

namespace {

struct Tasks {
    // Held while the tasks run, so that dropping a handle waits for its
    // task to have finished.
    std::mutex mu;
    std::list<std::function<void()>> list;
};

Tasks& tasks() {
    static auto* t = new Tasks;  // never destroyed: handles may outlive static destruction order
    return *t;
}

}  // namespace

std::shared_ptr<void> onHousekeeping(std::function<void()> task) {
    auto& t = tasks();
    std::lock_guard lock(t.mu);
    auto it = t.list.insert(t.list.end(), std::move(task));
    return std::shared_ptr<void>(nullptr, [it](void*) {
        auto& t = tasks();
        std::lock_guard lock(t.mu);
        t.list.erase(it);
    });
}

void runHousekeepingNow() {
    auto& t = tasks();
    std::lock_guard lock(t.mu);
    for (auto& task : t.list) {
        try {
            task();
        } catch (...) {
            // A holder that cannot close its idle connections now tries again at the next tick.
        }
    }
}

void startHousekeeping(std::chrono::milliseconds every) {
    static std::once_flag once;
    std::call_once(once, [every] {
        // Lives for the process.
        std::thread([every] {
            toolkit::nameThisThread("dv-housekeeping");
            for (;;) {
                std::this_thread::sleep_for(every);
                runHousekeepingNow();
            }
        }).detach();
    });
}

}  // namespace dv::core
