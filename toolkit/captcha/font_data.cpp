// The embedded captcha font. DORVEX_CAPTCHA_FONT is the absolute path of the
// TrueType file, set by cmake/Font.cmake.
#include "toolkit/captcha/font_data.h"

#ifndef DORVEX_CAPTCHA_FONT
#error "DORVEX_CAPTCHA_FONT must name the TrueType file to embed"
#endif

__asm__(
    ".section .rodata\n"
    ".balign 16\n"
    ".global dv_captcha_font_begin\n"
    "dv_captcha_font_begin:\n"
    ".incbin \"" DORVEX_CAPTCHA_FONT "\"\n"
    ".global dv_captcha_font_end\n"
    "dv_captcha_font_end:\n"
    ".byte 0\n"
    ".previous\n");

extern "C" const unsigned char dv_captcha_font_begin[];
extern "C" const unsigned char dv_captcha_font_end[];

namespace dv::captcha {

std::span<const unsigned char> fontData() {
    return {dv_captcha_font_begin, static_cast<size_t>(dv_captcha_font_end - dv_captcha_font_begin)};
}

}  // namespace dv::captcha
