// A deadlock victim's transaction runs again, and nothing of the attempt the
// database rolled back is left, even where its function swallowed the error.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>

#include "core/db/db.h"
#include "support/db_fixture.h"

namespace db = dv::db;

namespace {

struct Tally : db::MODEL {
    int64_t Value = 0;
    static const db::Table<Tally>& table() {
        static const auto t = db::Table<Tally>("dv_test_tally")
                                  .model()
                                  .col(&Tally::Value, "value", {.type = db::Type::BigInt, .notNull = true, .def = "0"});
        return t;
    }
};

class DbDeadlock : public dv::test::DbTest {};

TEST_P(DbDeadlock, AVictimRunsAgainAndLeavesNothingOfItsLostAttempt) {
    if (kind() == dv::test::DbKind::SQLite)
        GTEST_SKIP() << "a SQLite transaction holds the write lock from its start: two never wait for each other";
    migrate<Tally>();
    Tally a, b;
    db().create(a);
    db().create(b);
    // Each locks one row, then (first attempt: once both hold theirs) wants
    // the other's. The victim swallows the refusal and writes on: that write
    // must not land outside the transaction (MySQL ran it in autocommit).
    std::latch bothHold(2);
    std::atomic<int> runs{0}, swallowed{0};
    auto cross = [&](int64_t mine, int64_t theirs) {
        bool firstAttempt = true;
        try {
            db().transaction([&](db::Tx& tx) {
                ++runs;
                tx.query<Tally>().whereEq("id", mine).update({{"value", db::expr("value + 1")}});
                if (firstAttempt) {
                    firstAttempt = false;
                    bothHold.arrive_and_wait();
                }
                try {
                    tx.query<Tally>().whereEq("id", theirs).update({{"value", db::expr("value + 10")}});
                } catch (const db::Deadlock&) {
                    ++swallowed;
                }
                Tally mark;
                mark.Value = 100;
                tx.create(mark);
            });
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    };
    std::thread one([&] { cross(a.ID, b.ID); });
    std::thread two([&] { cross(b.ID, a.ID); });
    one.join();
    two.join();
    EXPECT_EQ(swallowed.load(), 1);
    EXPECT_EQ(runs.load(), 3);  // the victim twice
    EXPECT_EQ(db().getById<Tally>(a.ID).Value, 11);
    EXPECT_EQ(db().getById<Tally>(b.ID).Value, 11);
    EXPECT_EQ(db().query<Tally>().where("value = ?", 100).count(), 2);  // one mark a commit
}

DV_ALL_DATABASES(DbDeadlock);

}  // namespace
