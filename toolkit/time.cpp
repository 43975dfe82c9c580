/*
 * Converts between system_clock times, Unix milliseconds and local calendar fields, with
 * formatLocal building on localTime.
 */
#include "toolkit/time.h"

namespace dv::toolkit {

std::chrono::system_clock::time_point getNowLocal() { return std::chrono::system_clock::now(); }

int64_t getNowUnixMilli() { return toUnixMilli(std::chrono::system_clock::now()); }

std::tm localTime(std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    // to_time_t truncates towards zero; keep whole seconds floored for times
    // before 1970 so the fields agree with the milliseconds.
    if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
    std::tm tm{};
    // Fills the caller's own struct, unlike localtime, whose shared result other threads could
    // overwrite.
    localtime_r(&secs, &tm);
    return tm;
}

std::string formatLocal(std::chrono::system_clock::time_point t, const char* format) {
    std::tm tm = localTime(t);
    char buf[128];
    // strftime returns 0 when the text and its terminator exceed 128 bytes, so the result is then
    // empty.
    size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

int64_t toUnixMilli(std::chrono::system_clock::time_point t) {
    // Rounds down, also before 1970: -1.5 ms becomes -2, where a plain duration_cast would give
    // -1.
    return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::chrono::system_clock::time_point fromUnixMilli(int64_t ms) {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

}  // namespace dv::toolkit
