#pragma once
#include <optional>
#include <string>
#include <vector>

#include "app/sys/model/sys_models.h"
#include "core/db/database.h"

namespace dv::sys {

// The administrator account entered in the setup wizard.
struct SetupAdmin {
    std::string username;
    std::string password;
};

// The 19 seed menu entries, in order.
std::vector<Resource> currentMenuResources();
// Throws dv::Error at the first faulty row ("invalid seed menu: %q",
// "duplicate seed menu id: %s", "duplicate seed menu path: %s").
void validateCurrentMenuResources(const std::vector<Resource>& menus);

// Seeds the administrator, the administrator role, the menu tree and their
// links in one transaction; the tables must exist. Without setup data a
// missing administrator gets the password of DORVEX_ADMIN_PASSWORD, else a
// random one that is printed once to standard output.
void seedSystem(db::Database& db, const std::optional<SetupAdmin>& setup);
// The same inside the caller's transaction.
void seedSystem(db::Tx& tx, const std::optional<SetupAdmin>& setup);

// Registers the seven system tables for migration and the seed of the
// administrator, role and menu tree; once per process, before the database
// is opened.
void registerSystemSchema();

}  // namespace dv::sys
