// Unique keys: a taken key is told apart from other refusals on every write
// path, unique-among-live-rows columns, and the migration that adds such an
// index to a table that already holds duplicates.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/db/db.h"
#include "core/db/migrate.h"
#include "support/db_fixture.h"

namespace db = dv::db;
using dv::test::DbKind;

namespace {

struct Coded : db::MODEL {
    std::string Code;
    static const db::Table<Coded>& table() {
        static const auto t = db::Table<Coded>("dv_test_coded")
                                  .model()
                                  .col(&Coded::Code, "code", {.size = 20, .notNull = true, .unique = true});
        return t;
    }
};

// Three generations of one table: without the indexes (a database written
// before they were declared), with them, and with a wider login.
template <int LoginSize, bool Indexed>
struct Named : db::MODEL {
    std::string Login;
    std::string Label;
    static const db::Table<Named>& table() {
        static const auto t = db::Table<Named>("dv_test_named")
                                  .model()
                                  .col(&Named::Login, "login",
                                       {.size = LoginSize, .notNull = true, .uniqueLive = Indexed})
                                  .col(&Named::Label, "label",
                                       {.size = 8, .notNull = true, .uniqueLive = Indexed, .ignoreCase = Indexed});
        return t;
    }
};
using Unindexed = Named<12, false>;
using Indexed = Named<12, true>;
using Wider = Named<20, true>;

template <class T>
T named(int64_t id, std::string login, std::string label, int64_t deletedAt = 0) {
    T r;
    r.ID = id;
    r.CreatedAt = 1000 + id;
    r.Login = std::move(login);
    r.Label = std::move(label);
    r.DeletedAt = deletedAt;
    return r;
}

template <class T>
void put(db::Executor& ex, T r) {
    ex.create(r);
}

class DbUnique : public dv::test::DbTest {};

TEST_P(DbUnique, ATakenKeyIsToldApartOnEveryWritePath) {
    migrate<Coded>();
    Coded a;
    a.Code = "A";
    db().create(a);
    Coded again;
    again.Code = "A";
    EXPECT_THROW(db().create(again), db::UniqueViolation);
    // Batches: a statement of a few rows, and (PostgreSQL) COPY from eight.
    for (size_t n : {2, 10}) {
        std::vector<Coded> batch(n);
        for (size_t i = 0; i < n; ++i) batch[i].Code = "b" + std::to_string(n) + "-" + std::to_string(i);
        batch.back().Code = "A";
        EXPECT_THROW(db().createBatch(batch), db::UniqueViolation) << n << " rows";
    }
    EXPECT_EQ(db().query<Coded>().count(), 1);
    // Inside a transaction, and answered with the service's own text.
    try {
        db::refuseTaken("代码已存在", [&] { db().transaction([&](db::Tx& tx) { tx.create(again); }); });
        ADD_FAILURE() << "the second insert went in";
    } catch (const db::UniqueViolation&) {
        ADD_FAILURE() << "the database's text came through";
    } catch (const dv::Error& e) {
        EXPECT_STREQ(e.what(), "代码已存在");
    }
    // Other refusals stay plain errors.
    try {
        db().exec("INSERT INTO dv_test_coded (id, created_id, created_by, created_at, deleted_at, code) "
                  "VALUES (?, 0, '', 0, 0, NULL)",
                  db::GetId());
        ADD_FAILURE() << "a NULL went into a NOT NULL column";
    } catch (const db::UniqueViolation& e) {
        ADD_FAILURE() << "a NOT NULL refusal taken for a taken key: " << e.what();
    } catch (const dv::Error&) {
    }
}

TEST_P(DbUnique, ALiveRowHoldsItsValueAndADeletedOneFreesIt) {
    migrate<Indexed>();
    put(db(), named<Indexed>(1, "bob", "VIPX"));
    EXPECT_THROW(put(db(), named<Indexed>(2, "bob", "x")), db::UniqueViolation);
    EXPECT_THROW(put(db(), named<Indexed>(3, "amy", "vipx")), db::UniqueViolation) << "the label ignores case";
    // A deleted row's value is free again, also for rows deleted in one
    // millisecond (one bulk delete stamps every row alike).
    const int64_t stamp = 1'700'000'000'000;
    db().query<Indexed>().whereEq("id", 1).remove(stamp);
    put(db(), named<Indexed>(4, "bob", "vipx"));
    db().query<Indexed>().whereEq("id", 4).remove(stamp);
    put(db(), named<Indexed>(5, "bob", "VipX"));
    EXPECT_EQ(db().query<Indexed>().unscoped().where("login = ?", "bob").count(), 3);
    // An edit into a taken value is refused like an insert.
    put(db(), named<Indexed>(6, "amy", "other"));
    auto amy = named<Indexed>(6, "bob", "");
    EXPECT_THROW(db().update(amy), db::UniqueViolation);
    // The login compares as the column does: exactly on SQLite and
    // PostgreSQL, by the table's case-insensitive collation on MySQL and
    // MariaDB (where "login = ?", the services' check, does the same).
    if (kind() == DbKind::MySQL)
        EXPECT_THROW(put(db(), named<Indexed>(7, "BOB", "l7")), db::UniqueViolation);
    else
        EXPECT_NO_THROW(put(db(), named<Indexed>(7, "BOB", "l7")));
}

TEST_P(DbUnique, MigrationRenamesLaterLiveDuplicatesAndLosesNothing) {
    migrate<Unindexed>();
    const std::vector<Unindexed> before = {
        named<Unindexed>(1, "bob", "l1"),
        named<Unindexed>(2, "bob", "l2"),
        named<Unindexed>(3, "bob", "l3", 5),  // deleted rows keep what they have,
        named<Unindexed>(4, "bob", "l4", 5),  // also two deleted in one millisecond
        named<Unindexed>(5, "bob#2", "l5"),   // a suffix another row already has
        named<Unindexed>(6, "bob", "l6"),
        named<Unindexed>(7, "abcdefghijkl", "l7"),  // the column's full 12 characters
        named<Unindexed>(8, "abcdefghijkl", "l8"),
        named<Unindexed>(9, "张三", "l9"),
        named<Unindexed>(10, "张三", "l10"),
        named<Unindexed>(11, "x11", "VIP"),  // labels equal ignoring case
        named<Unindexed>(12, "x12", "vip"),
        named<Unindexed>(13, "x13", "Vip"),
        named<Unindexed>(14, "x14", "ABCDEFGH"),
        named<Unindexed>(15, "x15", "abcdefgh"),
    };
    for (auto r : before) db().create(r);

    // Two instances start at once, each migrating under the database's lock
    // (SQLite takes none: its renames and index share one write transaction).
    std::vector<std::thread> starts;
    std::vector<std::string> errors(2);
    for (int k = 0; k < 2; ++k) {
        starts.emplace_back([&, k] {
            try {
                auto instance = openAnother();
                instance->withLock("dorvex.migrate-and-seed", [&] { db::migrate<Indexed>(*instance); });
            } catch (const std::exception& e) {
                errors[k] = e.what();
            }
        });
    }
    for (auto& t : starts) t.join();
    EXPECT_EQ(errors, std::vector<std::string>(2));
    const std::map<int64_t, std::pair<std::string, std::string>> renamed = {
        {2, {"bob#3", "l2"}},           {6, {"bob#4", "l6"}},   {8, {"abcdefghij#2", "l8"}},
        {10, {"张三#2", "l10"}},        {12, {"x12", "vip#2"}}, {13, {"x13", "Vip#3"}},
        {15, {"x15", "abcdef#2"}},
    };
    auto after = db().query<Indexed>().unscoped().orderBy("id").all();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        const auto& was = before[i];
        const auto& now = after[i];
        auto it = renamed.find(was.ID);
        EXPECT_EQ(now.Login, it == renamed.end() ? was.Login : it->second.first) << "row " << was.ID;
        EXPECT_EQ(now.Label, it == renamed.end() ? was.Label : it->second.second) << "row " << was.ID;
        EXPECT_EQ(now.DeletedAt, was.DeletedAt) << "row " << was.ID;
        EXPECT_EQ(now.CreatedAt, was.CreatedAt) << "row " << was.ID;
    }
    // The indexes are in place, and a second start changes nothing.
    EXPECT_THROW(put(db(), named<Indexed>(20, "bob", "l20")), db::UniqueViolation);
    EXPECT_THROW(put(db(), named<Indexed>(21, "x21", "vIp")), db::UniqueViolation);
    reopen();
    migrate<Indexed>();
    auto again = db().query<Indexed>().unscoped().orderBy("id").all();
    ASSERT_EQ(again.size(), after.size());
    for (size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i].Login, after[i].Login);

    // A wider column takes its wider values, the index still holding.
    migrate<Wider>();
    put(db(), named<Wider>(22, "abcdefghijklmnopqrst", "l22"));
    EXPECT_THROW(put(db(), named<Wider>(23, "abcdefghijklmnopqrst", "l23")), db::UniqueViolation);
}

DV_ALL_DATABASES(DbUnique);

}  // namespace
