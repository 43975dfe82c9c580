#include "core/memory.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "toolkit/thread_name.h"

namespace dv::core {

void limitMallocArenas(int perCore) {
    if (std::getenv("MALLOC_ARENA_MAX")) return;
    int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    mallopt(M_ARENA_MAX, std::max(1, perCore) * cores);
}

void fixMallocThresholds(std::size_t mmapBytes, std::size_t trimBytes) {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    auto tuned = [&](const char* env, const char* tunable) {
        return std::getenv(env) || (tunables && std::strstr(tunables, tunable));
    };
    // Setting either turns glibc's growing thresholds off.
    if (!tuned("MALLOC_MMAP_THRESHOLD_", "glibc.malloc.mmap_threshold"))
        mallopt(M_MMAP_THRESHOLD, static_cast<int>(mmapBytes));
    if (!tuned("MALLOC_TRIM_THRESHOLD_", "glibc.malloc.trim_threshold"))
        mallopt(M_TRIM_THRESHOLD, static_cast<int>(trimBytes));
}

namespace {

struct Releases {
    // Held while the releases run, so that dropping a handle waits for its
    // release to have finished.
    std::mutex mu;
    std::list<std::function<void()>> list;
};

Releases& releases() {
    static auto* r = new Releases;  // never destroyed: handles may outlive static destruction order
    return *r;
}

}  // namespace

std::shared_ptr<void> onMemoryReturn(std::function<void()> release) {
    auto& r = releases();
    std::lock_guard lock(r.mu);
    auto it = r.list.insert(r.list.end(), std::move(release));
    return std::shared_ptr<void>(nullptr, [it](void*) {
        auto& r = releases();
        std::lock_guard lock(r.mu);
        r.list.erase(it);
    });
}

void returnMemoryNow() {
    {
        auto& r = releases();
        std::lock_guard lock(r.mu);
        for (auto& release : r.list) {
            try {
                release();
            } catch (...) {
                // A cache that cannot let go now keeps its memory until the next run.
            }
        }
    }
    releaseThreadCache();  // the releases' own frees
    malloc_trim(0);
}

void startMemoryReturn(std::chrono::milliseconds every) {
    static std::once_flag once;
    std::call_once(once, [every] {
        // Lives for the process; a trim of idle arenas takes well under a
        // millisecond, and one of a busy arena waits only for its lock.
        std::thread([every] {
            toolkit::nameThisThread("dv-mem-return");
            for (;;) {
                std::this_thread::sleep_for(every);
                returnMemoryNow();
            }
        }).detach();
    });
}

void prefaultHeap(std::size_t bytes) {
    // Blocks under the mmap threshold, so that they are carved from the
    // arena's top; freed last first, each joins the top again.
    constexpr std::size_t kBlock = 16 * 1024;
    std::vector<void*> blocks;
    blocks.reserve(bytes / kBlock + 1);
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    for (std::size_t done = 0; done < bytes; done += kBlock) {
        auto* p = static_cast<volatile char*>(std::malloc(kBlock));
        if (!p) break;
        for (std::size_t at = 0; at < kBlock; at += page) p[at] = 0;
        blocks.push_back(const_cast<char*>(p));
    }
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
}

void releaseThreadCache() {
#ifdef __GLIBC__
    // glibc has no call for it, so each size's cache is refilled with fresh
    // blocks: the first seven taken are the cached ones (then any from the
    // arena), the next seven come from the arena, close together; freed
    // fresh first, those fill the cache again, and the old ones, finding it
    // full, go back to their arenas, where the trim that follows merges them.
    // Request sizes 24 + 16k land in the 64 cached chunk sizes, 32 to 1,040.
    constexpr int kCached = 7, kSizes = 64;
    void* volatile old[kCached];  // volatile: the pairs must not be folded away
    void* volatile fresh[kCached];
    for (int k = 0; k < kSizes; ++k) {
        const std::size_t size = 24 + 16 * static_cast<std::size_t>(k);
        for (auto& p : old) p = std::malloc(size);
        for (auto& p : fresh) p = std::malloc(size);
        for (auto& p : fresh) std::free(p);
        for (auto& p : old) std::free(p);
    }
#endif
}

void releaseUnusedStack() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* base = nullptr;
    std::size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0 || !base) return;
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    volatile char here = 0;
    auto sp = reinterpret_cast<std::uintptr_t>(&here);
    auto low = reinterpret_cast<std::uintptr_t>(base);
    if (sp < low || sp > low + size) return;  // not on the stack we were told of (the main thread's may move)
    // The stack grows down: what lies below the current frame, less a margin
    // for the calls still to come before the wait, is unused.
    std::uintptr_t end = (sp - 16 * 1024) & ~(page - 1);
    std::uintptr_t start = (low + page - 1) & ~(page - 1);
    if (end <= start + page) return;
    madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
}

}  // namespace dv::core
