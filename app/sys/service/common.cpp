/*
 * Gives the services one place to get the time and new identifiers.
 */
#include "app/sys/service/common.h"

#include "toolkit/time.h"
#include "toolkit/uuid.h"

namespace dv::sys {

int64_t nowMilli() { return toolkit::getNowUnixMilli(); }

std::string newUuid() { return toolkit::uuid(); }

}  // namespace dv::sys
