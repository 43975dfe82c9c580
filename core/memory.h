#pragma once
// Giving freed heap memory back to the system. glibc keeps what a burst of
// requests freed (one arena per busy thread, each holding its free pages) and
// returns little of it by itself; these bound the arenas and trim on a timer.
#include <chrono>

namespace dv::core {

// Caps glibc's arenas at `perCore` per core (the default is eight), unless
// MALLOC_ARENA_MAX is set in the environment. Call before threads start.
void limitMallocArenas(int perCore = 2);

// Starts one background thread that returns the free heap pages of every
// arena to the system every `every` (malloc_trim). Later calls do nothing.
void startMemoryReturn(std::chrono::milliseconds every = std::chrono::seconds(10));

// Gives back the pages of the calling thread's stack below the frames in
// use: a thread about to wait for long (a stream's writer, an idle worker)
// keeps only the stack it still needs resident. Safe at any time; pages
// touched again come back zeroed, as fresh stack does.
void releaseUnusedStack();

}  // namespace dv::core
