#include "core/log.h"

#include <cstdio>
#include <cstdlib>

namespace dv::log {
// Temporary sink until the rotating JSON logger lands.
static void emit(const char* level, std::string_view m) { std::fprintf(stderr, "[%s] %.*s\n", level, (int)m.size(), m.data()); }
void debug(std::string_view m, Fields) { emit("debug", m); }
void info(std::string_view m, Fields) { emit("info", m); }
void warn(std::string_view m, Fields) { emit("warn", m); }
void error(std::string_view m, Fields) { emit("error", m); }
void panic(std::string_view m, Fields) { emit("panic", m); std::exit(1); }
}  // namespace dv::log
