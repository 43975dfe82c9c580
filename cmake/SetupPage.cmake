# Embeds the setup wizard page (one self-contained HTML file) as a raw string
# literal. Included from CMakeLists.txt; re-run as a script by the build step
# whenever the page changes.
if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${IN}" content)
  string(FIND "${content}" ")DVPAGE\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${IN} contains the raw-string delimiter )DVPAGE\"")
  endif()
  file(WRITE "${OUT}.tmp"
    "// Generated from initialize/setup/page.html; do not edit.\n"
    "#include <string_view>\n"
    "namespace dv::initialize::setup {\n"
    "std::string_view pageHtml() {\n"
    "    static constexpr std::string_view page = R\"DVPAGE(${content})DVPAGE\";\n"
    "    return page;\n"
    "}\n"
    "}  // namespace dv::initialize::setup\n")
  file(RENAME "${OUT}.tmp" "${OUT}")
  return()
endif()

set(DORVEX_SETUP_PAGE_IN ${CMAKE_SOURCE_DIR}/initialize/setup/page.html)
set(DORVEX_SETUP_PAGE_OUT ${CMAKE_BINARY_DIR}/generated/setup_page.cpp)
add_custom_command(
  OUTPUT ${DORVEX_SETUP_PAGE_OUT}
  COMMAND ${CMAKE_COMMAND} -DIN=${DORVEX_SETUP_PAGE_IN} -DOUT=${DORVEX_SETUP_PAGE_OUT}
          -P ${CMAKE_SOURCE_DIR}/cmake/SetupPage.cmake
  DEPENDS ${DORVEX_SETUP_PAGE_IN} ${CMAKE_SOURCE_DIR}/cmake/SetupPage.cmake
  COMMENT "Embedding the setup wizard page"
  VERBATIM)
target_sources(dorvex_lib PRIVATE ${DORVEX_SETUP_PAGE_OUT})
set_source_files_properties(${DORVEX_SETUP_PAGE_OUT} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
