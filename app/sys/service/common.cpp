#include "app/sys/service/common.h"

#include "config/config.h"
#include "toolkit/snowflake/snowflake.h"
#include "toolkit/time.h"
#include "toolkit/uuid.h"

namespace dv::sys {

int64_t nowMilli() { return toolkit::getNowUnixMilli(); }

int64_t newId() { return snowflake::id(config::get()->system.node).int64(); }

std::string newUuid() { return toolkit::uuid(); }

}  // namespace dv::sys
