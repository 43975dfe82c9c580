#pragma once
#include <string>

#include "app/sys/model/records.h"
#include "app/sys/service/store.h"

// Column lists and row readers of the system tables.
namespace dv::sys::rows {

extern const char* const kUserCols;
extern const char* const kRoleCols;
extern const char* const kResourceCols;
extern const char* const kResourceApiCols;

User user(const store::Row& r);
Role role(const store::Row& r);
Resource resource(const store::Row& r);
ResourceApi resourceApi(const store::Row& r);

// Prefixes every column of a list with "t." for joined queries.
std::string qualified(const char* cols, const char* alias);

}  // namespace dv::sys::rows
