#include "core/memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Pages of `pages` that are resident in this process.
size_t residentOf(const std::set<std::uintptr_t>& pages, std::uintptr_t pageSize) {
    size_t n = 0;
    for (auto page : pages) {
        unsigned char in = 0;
        if (mincore(reinterpret_cast<void*>(page), pageSize, &in) == 0 && (in & 1)) ++n;
    }
    return n;
}

}  // namespace

#ifdef __GLIBC__
// A thread that freed small blocks of many sizes, each alone between large
// freed ones (a burst's survivors): while they sit in the thread's cache
// they keep their pages through a trim; given back, they merge with their
// neighbours and the trim takes the pages.
TEST(MemoryReturn, ThreadCacheGivenBackLetsTheTrimTakeItsPages) {
    const auto pageSize = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    size_t before = 0, after = 0, pages = 0;
    std::thread([&] {
        constexpr int kSizes = 64, kEach = 7;
        constexpr size_t kSpacer = 60 * 1024;  // under the mmap threshold: carved from the arena
        std::vector<void*> spacers, smalls;
        for (int k = 0; k < kSizes; ++k)
            for (int i = 0; i < kEach; ++i) {
                void* spacer = std::malloc(kSpacer);
                std::memset(spacer, 1, kSpacer);
                spacers.push_back(spacer);
                smalls.push_back(std::malloc(24 + 16 * static_cast<size_t>(k)));
            }
        spacers.push_back(std::malloc(kSpacer));  // the last small's neighbour
        std::set<std::uintptr_t> smallPages;
        for (void* p : smalls) smallPages.insert(reinterpret_cast<std::uintptr_t>(p) & ~(pageSize - 1));
        for (void* p : spacers) std::free(p);
        for (void* p : smalls) std::free(p);  // seven of each size: the thread's cache takes them all
        malloc_trim(0);
        pages = smallPages.size();
        before = residentOf(smallPages, pageSize);
        dv::core::releaseThreadCache();
        malloc_trim(0);
        after = residentOf(smallPages, pageSize);
    }).join();
    ASSERT_GT(pages, 400u);
    EXPECT_GT(before, pages * 9 / 10) << "cached blocks keep their pages";
    // The cache is refilled with fresh blocks from one place, which may
    // keep a few of these pages.
    EXPECT_LT(after, pages / 4) << before << " resident before";
}
#endif

#ifdef __GLIBC__
// After a burst a thread arena's free top stays resident up to the trim
// threshold (4 MiB), through every malloc_trim; a thread that gives its
// cache back cuts its arena's top down to 512 KiB.
TEST(MemoryReturn, ThreadThatGivesItsCacheBackCutsItsArenaTop) {
    dv::core::fixMallocThresholds();  // as the server starts: the cut puts back what it set
    const auto pageSize = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    std::set<std::uintptr_t> pages;
    size_t before = 0, after = 0;
    std::thread([&] {
        // 3 MiB in blocks under the mmap threshold, so carved from the arena;
        // freed, they merge into its top, which stays under the threshold.
        constexpr size_t kBlock = 96 * 1024;
        std::vector<char*> blocks;
        for (int i = 0; i < 32; ++i) {
            blocks.push_back(static_cast<char*>(std::malloc(kBlock)));
            std::memset(blocks.back(), 1, kBlock);
        }
        for (char* b : blocks)
            for (size_t at = 0; at < kBlock; at += pageSize)
                pages.insert((reinterpret_cast<std::uintptr_t>(b) + at) & ~(pageSize - 1));
        for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
        malloc_trim(0);
        before = residentOf(pages, pageSize);
        dv::core::releaseThreadCache();
        after = residentOf(pages, pageSize);
    }).join();
    ASSERT_GT(before, pages.size() * 3 / 4) << "the freed blocks did not stay at the arena's top";
    EXPECT_LE(after, (640 * 1024) / pageSize) << before << " of " << pages.size() << " resident before";
}
#endif
