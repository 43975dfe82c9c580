#pragma once
// Idle priority for a background thread that does bursts of work beside
// request threads (the call-log writer). The kernel treats a core that runs
// only idle-priority threads as free: a woken request thread takes it at
// once instead of waiting out the burst on a busy core, which is what a
// batch write of a few milliseconds otherwise costs the call that lands
// beside it.
//
// Idle priority gets almost no CPU on a busy machine, so the thread never
// stays there while it matters. It is raised to the normal priority when it
// falls behind (its producers call `raise`); when a stretch of its work has
// spent half of a `raiseAfter` period waiting for a core (a guard thread
// watches, since a write that holds locks others wait for must not be
// starved by a busy machine; time asleep, in a disk sync or a database,
// does not count); and for good by `raise(true)` (a shutdown drain). It
// goes back to idle priority when it says it keeps up (`relax`) and has
// been raised for the hold: `holdFirst`, doubled up to `holdMost` each time
// it is raised again within `calm` of being lowered, so that a machine that
// stays busy keeps it raised and a passing moment costs little.
//
// Idle priority is taken only where the process may leave it again
// (CAP_SYS_NICE or a high enough RLIMIT_NICE); elsewhere every call is a
// no-op and the thread runs at the normal priority as any other.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace dv::toolkit {

class IdlePriority {
public:
    struct Options {
        std::chrono::milliseconds raiseAfter{50};
        std::chrono::milliseconds holdFirst{50};
        std::chrono::milliseconds holdMost{10000};
        std::chrono::milliseconds calm{1000};
    };
    IdlePriority();
    explicit IdlePriority(Options options);
    // Detaches and stops the guard.
    ~IdlePriority();
    IdlePriority(const IdlePriority&) = delete;
    IdlePriority& operator=(const IdlePriority&) = delete;

    // Whether this process may take idle priority and leave it again.
    static bool available();

    // On the governed thread, first: it is lowered to idle priority.
    void attach();
    // On the governed thread, before it ends: nothing targets it afterwards.
    void detach();
    // On the governed thread: a stretch of work starts (the guard watches
    // it while the thread is at idle priority) or ends.
    void busy();
    void resting();
    // On the governed thread, at work: it keeps up; back to idle priority
    // if it was raised at least the hold ago (and not for good).
    void relax();
    // Any thread: the normal priority now. Cheap when already there.
    void raise(bool forGood = false);
    // Whether the governed thread is at idle priority now.
    bool idle() const { return idle_.load(std::memory_order_relaxed); }

private:
    using Clock = std::chrono::steady_clock;
    void lowerLocked();
    void raiseLocked();
    void guard();

    const Options options_;
    std::atomic<bool> idle_{false};
    mutable std::mutex mu_;  // everything below
    std::condition_variable watch_;
    long tid_ = 0;  // the governed thread while attached
    bool forGood_ = false;
    bool stop_ = false;
    bool guardWaiting_ = false;  // without a time-out: busy() must wake it
    std::uint64_t stretch_ = 0;  // counts busy() calls
    bool working_ = false;
    Clock::time_point raisedAt_{};
    Clock::time_point loweredAt_{};
    Clock::duration hold_{};
    std::thread guard_;
};

}  // namespace dv::toolkit
