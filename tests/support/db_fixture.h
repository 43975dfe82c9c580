#pragma once
#include <stdexcept>
// A fresh database of each kind for tests.
//
//   class MyServiceTest : public dv::test::DbTest {};
//   TEST_P(MyServiceTest, Works) {
//       migrate<User, Role>();            // or db::autoMigrate(db())
//       db().create(user);                // also the global handle: db::GetDB()
//   }
//   DV_ALL_DATABASES(MyServiceTest);
//
// SQLite runs from a file in a temporary directory. PostgreSQL and MariaDB
// come from scripts/testdb.sh (DORVEX_TEST_PG_* / DORVEX_TEST_MYSQL_*): each
// test gets a database of its own, dropped afterwards. Without those
// variables the test is skipped loudly; under CI=true it fails instead.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/config.h"
#include "core/db/db.h"

namespace dv::test {

enum class DbKind { SQLite, Postgres, MySQL };
std::string kindName(DbKind k);
// Under CI=true a database kind whose server is not configured fails the
// test instead of skipping it.
bool ciRequiresEveryDatabase();

// One database created for a test; dropped (or its file removed) on
// destruction. open() gives a new handle on it (a "restart").
class FreshDatabase {
public:
    // Null with `why` set when the kind's server is not configured.
    static std::unique_ptr<FreshDatabase> create(DbKind kind, std::string& why);
    ~FreshDatabase();

    DbKind kind() const { return kind_; }
    const config::Database& section() const { return section_; }
    // `sqliteOptions` ("_synchronous=OFF") are added to a SQLite file's name.
    std::shared_ptr<db::Database> open(const std::string& sqliteOptions = "") const;

private:
    DbKind kind_;
    config::Database section_;
    std::string dir_;    // SQLite
    std::string admin_;  // server database to drop from
};

class DbTest : public ::testing::TestWithParam<DbKind> {
protected:
    void SetUp() override;
    void TearDown() override;

    // A derived SetUp must return after DbTest::SetUp() when the test was
    // skipped (IsSkipped() || HasFatalFailure()); reaching for the database
    // then fails the test loudly instead of crashing the binary.
    db::Database& db() {
        if (!handle_) throw std::logic_error("no test database: the fixture was skipped or failed to set up");
        return *handle_;
    }
    DbKind kind() const { return GetParam(); }
    // Drops the handle and opens the same database again.
    void reopen();
    std::shared_ptr<db::Database> openAnother() const { return fresh_->open(); }
    const FreshDatabase& fresh() const { return *fresh_; }

    template <class... T>
    void migrate() {
        if (!handle_) return;
        (db::migrate<T>(db()), ...);
    }

private:
    std::unique_ptr<FreshDatabase> fresh_;
    std::shared_ptr<db::Database> handle_;
};

struct DbKindName {
    std::string operator()(const ::testing::TestParamInfo<DbKind>& i) const { return kindName(i.param); }
};

}  // namespace dv::test

#define DV_ALL_DATABASES(Suite)                                                                          \
    INSTANTIATE_TEST_SUITE_P(Db, Suite,                                                                  \
                             ::testing::Values(::dv::test::DbKind::SQLite, ::dv::test::DbKind::Postgres, \
                                               ::dv::test::DbKind::MySQL),                               \
                             ::dv::test::DbKindName())
