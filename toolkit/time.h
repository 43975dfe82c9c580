#pragma once
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace dv::toolkit {

// The current wall-clock time (no monotonic reading); render it in the
// server's local zone with localTime/formatLocal.
std::chrono::system_clock::time_point getNowLocal();
// The current time as Unix milliseconds: the form of every stored time.
int64_t getNowUnixMilli();

// Calendar fields of `t` in the server's local time zone.
std::tm localTime(std::chrono::system_clock::time_point t);
// strftime over the local calendar time of `t`.
std::string formatLocal(std::chrono::system_clock::time_point t, const char* format);
int64_t toUnixMilli(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point fromUnixMilli(int64_t ms);

}  // namespace dv::toolkit
