#pragma once
#include <string>

namespace dv::toolkit {
// A random version-4 UUID in canonical lower-case text form (36 characters).
std::string uuid();
}  // namespace dv::toolkit
