#pragma once
// Giving freed heap memory back to the system. glibc keeps what a burst of
// requests freed (one arena per busy thread, each holding its free pages) and
// returns little of it by itself; these bound the arenas and trim on a timer.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace dv::core {

// Caps glibc's arenas at `perCore` per core (the default is eight), unless
// MALLOC_ARENA_MAX is set in the environment. Call before threads start.
void limitMallocArenas(int perCore = 2);

// Fixes glibc's thresholds instead of letting them grow. Once a large block
// (a big request body) has been freed, glibc raises the size from which it
// maps blocks on their own to that block's, and the free top an arena keeps
// to twice that (up to 64 MiB); and malloc_trim returns only the main heap's
// top, never another arena's. Fixed, a block from `mmapBytes` is mapped and
// unmapped on its own, and an arena gives back its top beyond `trimBytes`
// when the block next to it is freed. A small `trimBytes` costs the relay:
// at 128 KiB every few calls shrank and regrew an arena (about 15 % fewer
// calls a second); 4 MiB costs nothing measurable, and the trim timer and
// the threads that give their caches back lower it for a moment while they
// trim (returnMemoryNow, releaseThreadCache). The top pad is set to glibc's
// default, for them to put back.
// MALLOC_MMAP_THRESHOLD_, MALLOC_TRIM_THRESHOLD_, MALLOC_TOP_PAD_ or
// GLIBC_TUNABLES in the environment win. Call before threads start.
void fixMallocThresholds(std::size_t mmapBytes = 128 * 1024, std::size_t trimBytes = 4 * 1024 * 1024);

// Starts one background thread that returns the free heap pages of every
// arena to the system every `every` (malloc_trim). Later calls do nothing.
void startMemoryReturn(std::chrono::milliseconds every = std::chrono::seconds(10));

// Registers `release` with the timer of startMemoryReturn: it runs just
// before each trim, on that thread, for a cache to drop what has sat unused
// (idle database connections, their page caches). It runs until the handle
// returned is dropped; dropping it waits for a run in progress.
[[nodiscard]] std::shared_ptr<void> onMemoryReturn(std::function<void()> release);

// Trims, runs every registered release, then trims again, the arenas' tops
// cut meanwhile (see fixMallocThresholds); what the timer does each time.
void returnMemoryNow();

// Touches `bytes` of the calling thread's malloc arena ahead and frees them
// again: they stay at the arena's free top, resident, so the first burst of
// allocations on this thread (a loop's first hundred transfers) takes no page
// fault for each new page (26-36 us each on a virtual machine). The trim
// timer cuts a thread arena's top down to 512 KiB, no further (the main
// heap's it trims whole), so on any thread but the main one a reserve of up
// to that lasts while it is under the trim threshold (fixMallocThresholds;
// glibc's default of 128 KiB gives it back at once). For a long-lived
// thread, once, at its start.
void prefaultHeap(std::size_t bytes);

// Sends the small blocks the calling thread has freed and glibc still keeps
// for it (its tcache: up to seven of each size to 1,032 bytes) back to their
// arenas. Those blocks look in use to the arena, so no free neighbour merges
// across one and a trim leaves its page resident; a long-lived thread's
// cache, filled during a burst, pins pages scattered through every arena it
// freed into. Then cuts the free top of the thread's arena down to 512 KiB,
// which glibc's own trim never does for a thread's arena. Costs a
// short-lived thread and a few hundred small allocations; for a long-lived
// thread that has gone quiet, before a trim (returnMemoryNow).
void releaseThreadCache();

// Gives back the pages of the calling thread's stack below the frames in
// use: a thread about to wait for long (a stream's writer, an idle worker)
// keeps only the stack it still needs resident. Safe at any time; pages
// touched again come back zeroed, as fresh stack does.
void releaseUnusedStack();

}  // namespace dv::core
