/*
 * Runs concurrent work on counter rows and checks the totals, so that a lost or doubled write
 * shows as a wrong number. The DbRace cases run on the configured databases with separate handles,
 * row locks and a small connection pool; one looks inside the pool before and after a housekeeping
 * tick. The last two are for SQLite alone: writers without a busy time-out, and a memory database
 * used from several threads. Threads are joined before the result is read.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/db/conn.h"
#include "core/db/db.h"
#include "core/housekeeping.h"
#include "support/db_fixture.h"
#include "test_util.h"

namespace db = dv::db;

namespace {

struct Counter : db::MODEL {
    int64_t Value = 0;
    uint32_t Status = 0;
    static const db::Table<Counter>& table() {
        static const auto t = db::Table<Counter>("dv_test_counter")
                                  .model()
                                  .col(&Counter::Value, "value", {.type = db::Type::BigInt, .notNull = true, .def = "0"})
                                  .col(&Counter::Status, "status", {.type = db::Type::SmallInt, .notNull = true, .def = "1"});
        return t;
    }
};

class DbRace : public dv::test::DbTest {};

TEST_P(DbRace, ConditionalUpdateHasExactlyOneWinner) {
    migrate<Counter>();
    for (int round = 0; round < 5; ++round) {
        // Status stays 0 here, so the insert takes the column default 1, the value the update
        // below asks for.
        Counter c;
        db().create(c);
        // Separate handles: separate connections racing for the same row.
        std::vector<std::shared_ptr<db::Database>> handles;
        for (int i = 0; i < 4; ++i) handles.push_back(openAnother());
        std::atomic<int> wins{0}, errors{0};
        // Holds the threads back until all four exist, so that their updates overlap as far as
        // possible.
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (auto& h : handles) {
            threads.emplace_back([&, h] {
                while (!go) std::this_thread::yield();
                try {
                    // update answers the number of matched rows. The winner changes status to 2
                    // and gets 1; the others no longer match and add 0.
                    wins += static_cast<int>(
                        h->query<Counter>().where("id = ? AND status = ?", c.ID, 1).update({{"status", 2}}));
                } catch (const std::exception& e) {
                    ++errors;
                    ADD_FAILURE() << e.what();
                }
            });
        }
        go = true;
        for (auto& t : threads) t.join();
        EXPECT_EQ(wins.load(), 1) << "round " << round;
        EXPECT_EQ(errors.load(), 0);
    }
}

TEST_P(DbRace, LockedReadModifyWriteLosesNoUpdate) {
    migrate<Counter>();
    Counter c;
    db().create(c);
    constexpr int kThreads = 6, kEach = 15;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                try {
                    db().transaction([&](db::Tx& tx) {
                        // Without the row lock two transactions could both read 7 and both write
                        // 8, losing one step; with it the second reads only after the first has
                        // ended.
                        auto row = tx.lockById<Counter>(c.ID);
                        std::this_thread::yield();  // widen the window a lost update would need
                        tx.query<Counter>().whereEq("id", c.ID).update({{"value", row.Value + 1}});
                    });
                } catch (const std::exception& e) {
                    ++failures;
                    ADD_FAILURE() << e.what();
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(db().getById<Counter>(c.ID).Value, kThreads * kEach);
}

TEST_P(DbRace, PoolLimitsBoundOpenConnections) {
    migrate<Counter>();
    // At most two connections for eight threads: the rest wait for one to come back, and 8 times 5
    // updates still make 40. The addition happens in the database, so no explicit row lock is
    // needed.
    db().setPoolLimits(1, 2);
    Counter c;
    db().create(c);
    std::vector<std::thread> threads;
    std::atomic<int> done{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) db().query<Counter>().whereEq("id", c.ID).update({{"value", db::expr("value + 1")}});
            ++done;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(done.load(), 8);
    EXPECT_EQ(db().getById<Counter>(c.ID).Value, 40);
}

// After a burst the pool holds up to its open limit idle; with no call
// coming back to close them, the housekeeping tick does, down to maxIdle.
TEST_P(DbRace, HousekeepingClosesSurplusIdleConnections) {
    migrate<Counter>();
    db().setPoolLimits(1, 8);
    auto& pool = db().impl();
    std::vector<std::unique_ptr<db::Conn>> held;
    // Holding four at the same time forces four separate connections; taken and given back in
    // turn, one could serve them all.
    for (int i = 0; i < 4; ++i) held.push_back(pool.acquire());
    for (auto& c : held) pool.release(std::move(c), false);
    {
        std::lock_guard lock(pool.mu);
        ASSERT_EQ(pool.idle.size(), 4u);
        // With no minimum idle time the connections just given back count as surplus at once, and
        // the test need not wait.
        pool.surplusIdle = std::chrono::seconds(0);
    }
    dv::core::runHousekeepingNow();
    {
        std::lock_guard lock(pool.mu);
        EXPECT_EQ(pool.idle.size(), 1u);
        EXPECT_EQ(pool.openCount, 1);
    }
    // The kept connection (its cache dropped on SQLite) still serves.
    Counter c;
    db().create(c);
    db().query<Counter>().whereEq("id", c.ID).update({{"value", 7}});
    EXPECT_EQ(db().getById<Counter>(c.ID).Value, 7);
}

DV_ALL_DATABASES(DbRace);

// Writers of one process take turns before SQLite sees them: with no busy
// time-out at all, concurrent updates and transactions still all succeed.
TEST(DbSqliteWriters, ConcurrentWritersNeedNoBusyWait) {
    dv::test::TempDir dir;
    dv::config::Database s;
    // At 0 SQLite refuses a locked write at once instead of waiting, so overlap between writers
    // would show in failures.
    s.sqlitePath = dir.file("writers.db") + "?_busy_timeout=0";
    auto d = db::OpenDatabase(s);
    d->setPoolLimits(10, 100);
    db::migrate<Counter>(*d);
    Counter c;
    d->create(c);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                try {
                    // Even threads add in one statement, odd ones read and write in a transaction;
                    // 4 times 25 steps of each kind make 200.
                    if (t % 2 == 0) {
                        d->query<Counter>().whereEq("id", c.ID).update({{"value", db::expr("value + 1")}});
                    } else {
                        d->transaction([&](db::Tx& tx) {
                            auto row = tx.lockById<Counter>(c.ID);
                            tx.query<Counter>().whereEq("id", c.ID).update({{"value", row.Value + 1}});
                        });
                    }
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(d->getById<Counter>(c.ID).Value, 200);
}

TEST(DbMemory, InMemorySqliteIsOneSharedDatabase) {
    dv::config::Database s;
    s.sqlitePath = ":memory:";
    auto d = db::OpenDatabase(s);
    // Several connections may be open here, and SQLite by itself gives plain :memory: connections
    // a private database each; the count of 40 shows that these share one.
    d->setPoolLimits(10, 100);
    db::migrate<Counter>(*d);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                Counter c;
                d->create(c);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(d->query<Counter>().count(), 40);
    d->transaction([&](db::Tx& tx) { EXPECT_EQ(tx.query<Counter>().count(), 40); });
}

}  // namespace
