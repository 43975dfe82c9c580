#pragma once
// Identity of a database handle.
#include <cstdint>

namespace dv::db {

class Database;

// Distinct for every handle opened by this process (never reused), so that
// state kept for one database is not taken for another.
uint64_t handleSerial(Database& db);

}  // namespace dv::db
