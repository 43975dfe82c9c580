#include "core/memory.h"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "toolkit/thread_name.h"

namespace dv::core {

void limitMallocArenas(int perCore) {
    if (std::getenv("MALLOC_ARENA_MAX")) return;
    int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    mallopt(M_ARENA_MAX, std::max(1, perCore) * cores);
}

namespace {

// The trim threshold and top pad fixMallocThresholds set, for a trim
// window to lower and put back; 0 where the environment chose them. The
// same for the fast bins' bound, left at glibc's default.
std::atomic<int> fixedTrimBytes{0};
std::atomic<bool> fastBinsOurs{false};
constexpr int kTopPad = 128 * 1024;                           // glibc's default
constexpr int kMaxFast = 64 * static_cast<int>(sizeof(std::size_t)) / 4;  // glibc's default
// Within a window: an arena top past kIdleTrim is cut down to kIdleTopPad,
// which keeps a transfer loop's heap reserve (prefaultHeap).
constexpr int kIdleTrim = 640 * 1024, kIdleTopPad = 512 * 1024;

// malloc_trim gives back the free pages inside an arena but not its free
// top (the main heap's aside), and glibc cuts a top down only when a large
// block is freed in the arena while the top is past the trim threshold:
// after a burst each arena kept up to that much resident. While a window
// is open the threshold is low, and a freed small block merges with its
// neighbours at once instead of waiting in a fast bin (whose later merge
// into a top cuts nothing), so that freeing a burst's last survivors cuts
// their arenas' tops, whichever thread they were from. The timer holds a
// window over its trims and releases, releaseThreadCache over its own. The
// settings are global, so windows nest: the last one to close puts them
// back.
class TrimWindow {
public:
    TrimWindow() {
        if (fixedTrimBytes.load() <= 0) return;
        std::lock_guard lock(mu());
        if (depth()++ == 0) {
            mallopt(M_TOP_PAD, kIdleTopPad);
            mallopt(M_TRIM_THRESHOLD, kIdleTrim);
            if (fastBinsOurs) mallopt(M_MXFAST, 0);
        }
        counted_ = true;
    }
    ~TrimWindow() {
        if (!counted_) return;
        std::lock_guard lock(mu());
        if (--depth() == 0) {
            if (fastBinsOurs) mallopt(M_MXFAST, kMaxFast);
            mallopt(M_TRIM_THRESHOLD, fixedTrimBytes.load());
            mallopt(M_TOP_PAD, kTopPad);
        }
    }
    TrimWindow(const TrimWindow&) = delete;
    TrimWindow& operator=(const TrimWindow&) = delete;

private:
    static std::mutex& mu() {
        static auto* m = new std::mutex;  // never destroyed: threads may trim at exit
        return *m;
    }
    static int& depth() {
        static int n = 0;
        return n;
    }
    bool counted_ = false;
};

}  // namespace

void fixMallocThresholds(std::size_t mmapBytes, std::size_t trimBytes) {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    auto tuned = [&](const char* env, const char* tunable) {
        return std::getenv(env) || (tunables && std::strstr(tunables, tunable));
    };
    // Setting either turns glibc's growing thresholds off.
    if (!tuned("MALLOC_MMAP_THRESHOLD_", "glibc.malloc.mmap_threshold"))
        mallopt(M_MMAP_THRESHOLD, static_cast<int>(mmapBytes));
    if (!tuned("MALLOC_TRIM_THRESHOLD_", "glibc.malloc.trim_threshold") &&
        !tuned("MALLOC_TOP_PAD_", "glibc.malloc.top_pad")) {
        mallopt(M_TRIM_THRESHOLD, static_cast<int>(trimBytes));
        mallopt(M_TOP_PAD, kTopPad);
        fixedTrimBytes = static_cast<int>(trimBytes);
        fastBinsOurs = !(tunables && std::strstr(tunables, "glibc.malloc.mxfast"));
    }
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
    TrimWindow window;
    // First a trim whose merge of the fast bins may grow arena tops, which
    // the releases' threads then cut (releaseThreadCache); then the trim
    // that gives back what they freed.
    malloc_trim(0);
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
    // glibc has no call for it. Seven blocks of each cached size taken here
    // are the cached ones (then any from the arena); freed on a thread of
    // their own, they fill that thread's cache, which glibc hands back to
    // the arenas when the thread ends, and the trim then merges them. This
    // thread's cache is left empty rather than refilled from elsewhere.
    // Request sizes 24 + 16k land in the 64 cached chunk sizes, 32 to 1,040.
    constexpr int kCached = 7, kSizes = 64;
    constexpr std::size_t kTopNudge = 64 * 1024;  // glibc's FASTBIN_CONSOLIDATION_THRESHOLD
    TrimWindow window;
    std::vector<void*> taken;
    taken.reserve(kCached * kSizes);  // 3.5 KiB: above the cached sizes
    for (int k = 0; k < kSizes; ++k)
        for (int i = 0; i < kCached; ++i) taken.push_back(std::malloc(24 + 16 * static_cast<std::size_t>(k)));
    try {
        std::thread([&taken] {
            // A thread starts at its creator's policy: an idle-priority
            // creator (the call-log writer) must not wait on a busy machine
            // for this one, and may leave idle priority, so this may too.
            sched_param normal{};
            pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
            for (void* p : taken) std::free(p);
        }).join();
    } catch (const std::system_error&) {
        for (void* p : taken) std::free(p);  // no thread to be had: back into this thread's cache
    }
    // A block this large, freed, has glibc look at its arena's top and cut
    // it down if it is past the (lowered) trim threshold.
    void* volatile large = std::malloc(kTopNudge);
    std::free(large);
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
