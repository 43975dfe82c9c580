#include "core/server_main.h"

#include <cstdio>

namespace dv {
int serverMain(int, char**) {
    std::puts("dorvex: start-up not assembled yet");
    return 0;
}
}  // namespace dv
