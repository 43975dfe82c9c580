/*
 * Keeps one process-wide table from point names to functions, guarded by a mutex, with an atomic
 * count in front of it. Install adds its function when built and removes it when destroyed; reach
 * returns early on a zero count and otherwise looks the name up.
 */
#include "toolkit/seam.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

namespace dv::seam {

namespace {
struct Points {
    std::atomic<int> installed{0};
    std::mutex mu;
    std::map<std::string, std::shared_ptr<std::function<void()>>, std::less<>> fns;
};
Points& points() {
    static Points p;
    return p;
}
}  // namespace

void reach(std::string_view point) {
    auto& p = points();
    if (p.installed.load(std::memory_order_acquire) == 0) return;
    std::shared_ptr<std::function<void()>> fn;
    {
        std::lock_guard lock(p.mu);
        auto it = p.fns.find(point);
        if (it == p.fns.end()) return;
        // Holding a share lets the function run after the lock is released: it may block without
        // stalling other points, and it outlives an Install destroyed meanwhile.
        fn = it->second;
    }
    (*fn)();
}

Install::Install(std::string point, std::function<void()> fn) : point_(std::move(point)) {
    auto& p = points();
    std::lock_guard lock(p.mu);
    p.fns[point_] = std::make_shared<std::function<void()>>(std::move(fn));
    p.installed.fetch_add(1, std::memory_order_release);
}

Install::~Install() {
    auto& p = points();
    std::lock_guard lock(p.mu);
    p.fns.erase(point_);
    p.installed.fetch_sub(1, std::memory_order_release);
}

}  // namespace dv::seam
