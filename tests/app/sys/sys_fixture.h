#pragma once
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "app/sys/model/sys_models.h"
#include "support/db_fixture.h"

namespace dv::sys::testing {

// A fresh database of each kind with the system tables, installed as the
// global handle.
class SysDbTest : public dv::test::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        migrate<Resource, ResourceApi, Role, RoleResource, User, UserRole, UserSession>();
        db_ = &db();
    }
    // The first column of the first row of a query, e.g. a COUNT(*).
    template <class... A>
    int64_t count(std::string_view sql, A&&... args) {
        return std::get<0>(db_->raw<int64_t>(sql, std::forward<A>(args)...).at(0));
    }

    db::Database* db_ = nullptr;
};

}  // namespace dv::sys::testing
