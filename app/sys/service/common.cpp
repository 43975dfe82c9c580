#include "app/sys/service/common.h"

#include <uuid/uuid.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "config/config.h"

namespace dv::sys {

int64_t nowMilli() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t newId() {
    // Snowflake layout: milliseconds since 1288834974657 << 22 | node << 12 | step.
    static std::mutex mu;
    static int64_t last = 0, step = 0;
    std::lock_guard lock(mu);
    int64_t now = nowMilli() - 1288834974657;
    if (now <= last) {
        now = last;
        step = (step + 1) & 4095;
        if (step == 0) now = ++last;
    } else {
        step = 0;
    }
    last = now;
    const int64_t node = config::get()->system.node & 1023;
    return (now << 22) | (node << 12) | step;
}

std::string newUuid() {
    uuid_t u;
    uuid_generate_random(u);
    char out[37];
    uuid_unparse_lower(u, out);
    return out;
}

void PageInfo::normalise() {
    if (page < 1) page = 1;
    if (pageSize < 1) pageSize = 10;
}

void to_json(nlohmann::json& j, const PageResult& p) {
    j = {{"total", p.total}, {"page", p.page}, {"pageSize", p.pageSize}, {"records", p.records}};
}

}  // namespace dv::sys
