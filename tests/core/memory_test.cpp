#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "core/memory.h"

namespace {

// Blocks of a few KB touched page by page on a thread of its own after its
// reserve, and the minor page faults they took.
long faultsAllocating(std::size_t reserve, std::size_t bytes) {
    long faults = -1;
    std::thread([&] {
        dv::core::prefaultHeap(reserve);
        constexpr std::size_t kBlock = 4000;
        std::vector<void*> blocks;
        blocks.reserve(bytes / kBlock + 1);
        rusage before{};
        getrusage(RUSAGE_THREAD, &before);
        for (std::size_t done = 0; done < bytes; done += kBlock) {
            auto* p = static_cast<volatile char*>(std::malloc(kBlock));
            for (std::size_t at = 0; at < kBlock; at += 512) p[at] = 1;
            blocks.push_back(const_cast<char*>(p));
        }
        rusage after{};
        getrusage(RUSAGE_THREAD, &after);
        faults = after.ru_minflt - before.ru_minflt;
        for (void* b : blocks) std::free(b);
    }).join();
    return faults;
}

}  // namespace

// A thread that touched its reserve ahead allocates within it without a
// fault for each new page (about 125 pages here). The reserve lasts only
// under the server's fixed trim threshold: glibc's default gives a freed top
// of more than 128 KiB back at once.
TEST(Memory, PrefaultedHeapServesTheFirstAllocationsWithoutFaults) {
    dv::core::fixMallocThresholds();
    EXPECT_LT(faultsAllocating(1 << 20, 500 * 1024), 30);
}
