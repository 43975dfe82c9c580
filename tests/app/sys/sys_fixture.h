#pragma once
#include <gtest/gtest.h>

#include <string>

#include "app/sys/service/schema.h"
#include "app/sys/service/store.h"
#include "support/db_fixture.h"

namespace dv::sys::testing {

// A fresh database of each kind with the system tables, installed as the
// global handle.
class SysDbTest : public dv::test::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (const auto& t : systemTables()) db::migrateTable(db(), schemaOf(t));
        db_ = store::get();
    }
    int64_t count(const std::string& sql, const std::vector<store::Value>& p = {}) {
        return db_->query(sql, p).at(0).i64(0);
    }

    std::shared_ptr<store::Database> db_;
};

}  // namespace dv::sys::testing
