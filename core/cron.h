#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace dv::cron {

using Clock = std::chrono::system_clock;

// A five-field schedule (minute, hour, day of month, month, day of week) in
// the server's local time zone. Fields take "*", "?" (day fields), numbers,
// ranges "a-b", steps "*/n" and "a-b/n" ("a/n" runs from a to the maximum),
// lists "x,y", and names jan-dec and sun-sat in any case; day of week is
// 0-6 with 0 Sunday. When both day fields are restricted a day matches
// either; when one is "*" (or "?") only the other decides. Also accepted:
// "@yearly"/"@annually", "@monthly", "@weekly", "@daily"/"@midnight",
// "@hourly" and "@every <duration>" (such as "@every 1h30m").
class Schedule {
public:
    // Throws dv::Error with the parser's message.
    static Schedule parse(std::string_view expr);
    // The first activation strictly after `t` (whole minutes; for "@every",
    // t plus the interval rounded down to whole seconds). Clock::time_point{}
    // when there is none within five years.
    Clock::time_point next(Clock::time_point t) const;

private:
    uint64_t minute_ = 0, hour_ = 0, dom_ = 0, month_ = 0, dow_ = 0;
    bool domStar_ = false, dowStar_ = false;
    std::chrono::seconds every_{0};
};

// Runs jobs on their schedules. Each run gets a thread of its own, so a slow
// run never delays the next one.
class Scheduler {
public:
    Scheduler() = default;
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Throws dv::Error when the schedule expression does not parse.
    void addJob(std::string_view expr, std::function<void()> job);
    void start();
    // Stops scheduling; runs already started finish on their own threads.
    void stop();

private:
    struct Entry {
        Schedule schedule;
        std::function<void()> job;
        Clock::time_point next;
    };
    void loop();

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Entry> entries_;
    bool running_ = false;
    bool stopping_ = false;
    bool changed_ = false;  // an entry was added while waiting
    std::thread thread_;
};

}  // namespace dv::cron
