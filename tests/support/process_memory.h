#pragma once
// This process's resident memory, from /proc/self (Linux), for tests that
// bound what a request may cost.
#include <cstdlib>
#include <fstream>
#include <string>

namespace dv::test {

// A "kB" field of /proc/self/status ("VmRSS", "VmHWM"); -1 when absent.
inline long selfStatusKb(const std::string& field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 && line[field.size()] == ':')
            return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

inline long residentKb() { return selfStatusKb("VmRSS"); }

// Starts the peak (VmHWM) again from the present resident size; false where
// the kernel does not offer it.
inline bool resetPeakResident() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

inline long peakResidentKb() { return selfStatusKb("VmHWM"); }

}  // namespace dv::test
