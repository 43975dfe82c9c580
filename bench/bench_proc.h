// What the load clients read of the server they drive: /proc figures of a
// process and the "http://host:port" they are given.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace dv::bench {

// A numeric field of /proc/PID/status ("VmRSS:", "Threads:"); 0 when absent.
inline long procStatus(int pid, const char* field) {
    if (pid <= 0) return 0;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n);
    return 0;
}

inline long rssKb(int pid) { return procStatus(pid, "VmRSS:"); }
inline long threadCount(int pid) { return procStatus(pid, "Threads:"); }

inline bool parseHttpUrl(const std::string& url, std::string& host, int& port) {
    const std::string scheme = "http://";
    if (url.rfind(scheme, 0) != 0) return false;
    auto rest = url.substr(scheme.size());
    auto colon = rest.find(':');
    if (colon == std::string::npos) return false;
    host = rest.substr(0, colon);
    port = std::atoi(rest.c_str() + colon + 1);
    return port > 0;
}

}  // namespace dv::bench
