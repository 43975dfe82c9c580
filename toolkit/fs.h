#pragma once
#include <string>

namespace dv::toolkit {

// strerror text with a lower-case first letter ("no such file or directory").
std::string errnoText(int err);
// The whole file; throws dv::Error "open <path>: <reason>" or "read <path>: <reason>".
std::string readFile(const std::string& path);

}  // namespace dv::toolkit
