#pragma once
#include <span>

namespace dv::captcha {

// The TrueType font compiled into the executable.
std::span<const unsigned char> fontData();

}  // namespace dv::captcha
