/*
 * Copies at most 15 bytes into a terminated buffer first, because pthread_setname_np refuses a
 * longer name outright.
 */
#include "toolkit/thread_name.h"

#include <pthread.h>

#include <algorithm>

namespace dv::toolkit {

void nameThisThread(std::string_view name) {
    char buf[16];
    const size_t n = std::min(name.size(), sizeof buf - 1);
    name.copy(buf, n);
    buf[n] = '\0';
    pthread_setname_np(pthread_self(), buf);
}

}  // namespace dv::toolkit
