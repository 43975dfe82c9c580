#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db/db.h"

namespace dv::sys {

// Who makes a change: the `id` and `username` of the caller's token claims.
struct Caller {
    int64_t id = 0;
    std::string username;
};

int64_t nowMilli();
std::string newUuid();

}  // namespace dv::sys
