#pragma once
#include <optional>
#include <string>
#include <vector>

#include "app/sys/model/records.h"
#include "app/sys/service/store.h"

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
void seedSystem(store::Database& db, const std::optional<SetupAdmin>& setup);
// The same inside the caller's transaction.
void seedSystem(store::Conn& c, const std::optional<SetupAdmin>& setup);

}  // namespace dv::sys
