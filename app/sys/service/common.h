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

// Updates the live row of rec's ID with rec's non-zero fields and the update
// time; no such row gives the not-found error.
template <db::Declared T>
void updateLive(const T& rec) {
    if (rec.ID == 0 || db::GetDB().update(rec) == 0) throw db::RecordNotFound();
}

}  // namespace dv::sys
