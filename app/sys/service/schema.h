#pragma once
#include "app/sys/model/tables.h"
#include "core/db/migrate.h"

namespace dv::sys {

// The data layer's form of one table declaration.
db::TableSchema schemaOf(const TableDecl& t);

// Registers the seven system tables for migration and the seed of the
// administrator, role and menu tree; once per process, before the database
// is opened.
void registerSystemSchema();

}  // namespace dv::sys
