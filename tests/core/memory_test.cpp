#include "core/memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Pages of `pages` that are resident in this process.
size_t residentOf(const std::vector<std::uintptr_t>& pages, std::uintptr_t pageSize) {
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
        std::set<std::uintptr_t> distinct;
        for (void* p : smalls) distinct.insert(reinterpret_cast<std::uintptr_t>(p) & ~(pageSize - 1));
        std::vector<std::uintptr_t> smallPages(distinct.begin(), distinct.end());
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
    // A page or two may hold a block allocated meanwhile.
    EXPECT_LT(after, pages / 4) << before << " resident before";
}
#endif

#ifdef __GLIBC__
namespace {

// In a process of its own (see below): exits 0 if the cut happened.
[[noreturn]] void cutArenaTop() {
    dv::core::fixMallocThresholds();  // as the server starts: the cut puts back what it set
    const auto pageSize = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    size_t before = 0, after = 0, pages = 0;
    std::thread([&] {
        // 3 MiB in blocks under the mmap threshold, carved from the top of
        // the thread's new arena; freed, they merge into that top again,
        // which stays under the trim threshold. Nothing may be allocated
        // between the blocks and their free, or the top would start after it.
        constexpr size_t kBlock = 96 * 1024, kBlocks = 32;
        std::vector<char*> blocks;
        blocks.reserve(kBlocks);
        std::vector<std::uintptr_t> blockPages;
        blockPages.reserve(kBlocks * (kBlock / pageSize + 1));
        for (size_t i = 0; i < kBlocks; ++i) {
            blocks.push_back(static_cast<char*>(std::malloc(kBlock)));
            std::memset(blocks.back(), 1, kBlock);
        }
        for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
        for (char* b : blocks)  // whole pages only: a block's edges share pages with its neighbours
            for (auto at = (reinterpret_cast<std::uintptr_t>(b) + pageSize - 1) & ~(pageSize - 1);
                 at + pageSize <= reinterpret_cast<std::uintptr_t>(b) + kBlock; at += pageSize)
                blockPages.push_back(at);
        malloc_trim(0);
        pages = blockPages.size();
        before = residentOf(blockPages, pageSize);
        dv::core::releaseThreadCache();
        after = residentOf(blockPages, pageSize);
    }).join();
    std::fprintf(stderr, "%zu of %zu pages resident through the trim, %zu after the release\n", before, pages,
                 after);
    const bool stayed = before > pages * 9 / 10;  // a thread arena's top, untouched by the trim
    std::_Exit(stayed && after < pages / 4 ? 0 : 1);
}

}  // namespace

// After a burst a thread arena's free top stays resident up to the trim
// threshold (4 MiB), through every malloc_trim; a thread that gives its
// cache back cuts its arena's top down to 512 KiB. In a fresh process, so
// that the thread gets an arena of its own rather than one an ended test
// thread left with free blocks anywhere.
TEST(MemoryReturn, ThreadThatGivesItsCacheBackCutsItsArenaTop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(cutArenaTop(), ::testing::ExitedWithCode(0), "resident through the trim");
}
#endif
