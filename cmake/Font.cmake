# The captcha draws its glyphs with one TrueType font that is compiled into
# the executable (Debian's fonts-dejavu-core). The bytes are pulled in by an
# assembler .incbin, so no multi-megabyte generated source is needed.
set(DORVEX_CAPTCHA_FONT "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
  CACHE FILEPATH "TrueType font embedded for the captcha")
if(NOT EXISTS "${DORVEX_CAPTCHA_FONT}")
  message(FATAL_ERROR "captcha font not found: ${DORVEX_CAPTCHA_FONT} (apt-get install fonts-dejavu-core)")
endif()
set_source_files_properties(${CMAKE_SOURCE_DIR}/toolkit/captcha/font_data.cpp PROPERTIES
  COMPILE_DEFINITIONS "DORVEX_CAPTCHA_FONT=\"${DORVEX_CAPTCHA_FONT}\""
  OBJECT_DEPENDS "${DORVEX_CAPTCHA_FONT}"
  SKIP_PRECOMPILE_HEADERS ON)
