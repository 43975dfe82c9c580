#pragma once
// Names the calling thread, so that top, perf and /proc/PID/task/*/comm tell
// the server's threads apart by role. The kernel keeps 15 bytes; longer
// names are cut.
#include <string_view>

namespace dv::toolkit {

void nameThisThread(std::string_view name);

}  // namespace dv::toolkit
