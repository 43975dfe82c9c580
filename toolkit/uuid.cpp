/*
 * Renders random bytes from libuuid as text.
 */
#include "toolkit/uuid.h"

#include <uuid/uuid.h>

namespace dv::toolkit {
std::string uuid() {
    uuid_t raw;
    uuid_generate_random(raw);
    // Room for 36 characters and the NUL.
    char text[37];
    uuid_unparse_lower(raw, text);
    return std::string(text, 36);
}
}  // namespace dv::toolkit
