#pragma once
#include <memory>
#include <string>

#include "app/sys/service/store.h"

namespace dv::sys::store {

// A handle over one SOCI session ("sqlite3", "postgresql" or "mysql" with a
// SOCI connection string); statements are serialised on it.
std::shared_ptr<Database> openSoci(const std::string& backend, const std::string& connect);

// Creates the system tables that are missing.
void createSystemTables(Conn& c, const std::string& backend);

}  // namespace dv::sys::store
