// Sleeps 1 ms in a loop and prints every wake-up later than --over-ms (20)
// with its wall-clock time, to tell a stall of the machine (this process
// stalls too) from one of the process under test (it does not). Run it in
// its own session (setsid) so that the scheduler's per-session groups do not
// tie it to the benchmark's share of the cores.
//   oversleep_probe [--over-ms 20]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {
double monotonicMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}
}  // namespace

int main(int argc, char** argv) {
    double over = 20;
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::strcmp(argv[i], "--over-ms") == 0) over = std::atof(argv[i + 1]);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const timespec oneMs{0, 1000000};
    for (;;) {
        double before = monotonicMs();
        nanosleep(&oneMs, nullptr);
        double late = monotonicMs() - before - 1;
        if (late <= over) continue;
        timespec wall{};
        clock_gettime(CLOCK_REALTIME, &wall);
        std::tm tm{};
        gmtime_r(&wall.tv_sec, &tm);
        std::printf("%02d:%02d:%02d.%03ld UTC woke %.1f ms late\n", tm.tm_hour, tm.tm_min, tm.tm_sec,
                    wall.tv_nsec / 1000000, late);
    }
}
