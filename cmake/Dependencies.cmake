# Debian 12 packages; several ship no CMake package files, so they are found
# by library name.
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)
find_package(Freetype REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(spdlog REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)

find_library(SOCI_CORE soci_core REQUIRED)
find_library(SOCI_SQLITE3 soci_sqlite3 REQUIRED)
find_library(SOCI_POSTGRESQL soci_postgresql REQUIRED)
find_library(SOCI_MYSQL soci_mysql REQUIRED)
find_path(SOCI_INCLUDE soci/soci.h REQUIRED)

add_library(dorvex_deps INTERFACE)
target_include_directories(dorvex_deps INTERFACE ${SOCI_INCLUDE} ${SOCI_INCLUDE}/soci
  /usr/include/postgresql /usr/include/mariadb)
target_compile_definitions(dorvex_deps INTERFACE BOOST_ASIO_NO_DEPRECATED SPDLOG_FMT_EXTERNAL)
target_link_libraries(dorvex_deps INTERFACE
  ${SOCI_SQLITE3} ${SOCI_POSTGRESQL} ${SOCI_MYSQL} ${SOCI_CORE}
  PkgConfig::SQLITE3 PkgConfig::LIBPQ PkgConfig::MARIADB
  OpenSSL::SSL OpenSSL::Crypto CURL::libcurl ZLIB::ZLIB PNG::PNG Freetype::Freetype
  nlohmann_json::nlohmann_json yaml-cpp spdlog::spdlog
  PkgConfig::RE2 PkgConfig::ARGON2 PkgConfig::UUID
  Threads::Threads ${CMAKE_DL_LIBS})
