/*
 * Covers the way from configuration to a working database handle. The first cases check pure text
 * steps: SQLite paths, log modes and connection strings. The next ones check refusals, in this
 * process by their exception and at start-up by the exit status and message of a child process.
 * Two SQLite cases then look at what is on disk after a commit and at how long queued writers wait
 * for a foreign lock. The DbServer cases run on the configured database kinds and ask the server
 * itself, or the captured log, whether an option took effect.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/db/db.h"
#include "core/db/open.h"
#include "initialize/initialize.h"
#include "support/db_fixture.h"
#include "support/eventually.h"
#include "support/gate.h"
#include "test_util.h"

namespace db = dv::db;

namespace {

// A path is trimmed and gets .db unless it has that ending, in upper or lower case, or is a
// special form such as :memory: or file:. The name counts only when the path is blank: two spaces
// with shop give shop.db, while the padded a b ignores its name.
TEST(DbOpen, SqlitePathRules) {
    struct Case {
        const char *path, *name, *want;
    };
    for (const auto& c : std::vector<Case>{{"data/app", "", "data/app.db"},
                                           {"x.DB", "", "x.DB"},
                                           {":memory:", "", ":memory:"},
                                           {"file:test.db", "", "file:test.db"},
                                           {"app.db?cache=shared", "", "app.db?cache=shared"},
                                           {"  ", "shop", "shop.db"},
                                           {"", "", "dorvex.db?_busy_timeout=30000"},
                                           {" a b ", "ignored", "a b.db"}}) {
        EXPECT_EQ(db::sqliteDSN(c.path, c.name), c.want) << c.path;
    }
    auto t = db::parseSqliteDSN("dorvex.db?_busy_timeout=30000");
    EXPECT_EQ(t.path, "dorvex.db");
    EXPECT_EQ(t.busyTimeoutMs, 30000);
    EXPECT_FALSE(t.memory);
    // Without the option the wait is 5000 ms; OptionsTakeEffect reads the same number back from
    // SQLite.
    EXPECT_EQ(db::parseSqliteDSN("data/app.db").busyTimeoutMs, 5000);
    EXPECT_TRUE(db::parseSqliteDSN("app.db?cache=shared").sharedCache);
    EXPECT_EQ(db::parseSqliteDSN("file:my%20db.db?mode=ro").path, "my db.db");
    EXPECT_TRUE(db::parseSqliteDSN(":memory:").memory);
    EXPECT_THROW(db::parseSqliteDSN("a.db?_journal_mode=WAL;DROP"), dv::Error);
}

TEST(DbOpen, LogModes) {
    using L = db::LogLevel;
    for (auto [m, want] : std::vector<std::pair<std::string, L>>{{"info", L::Info},    {"Info", L::Info},
                                                                  {"warn", L::Warn},    {"Warn", L::Warn},
                                                                  {"error", L::Error},  {"Error", L::Error},
                                                                  {"silent", L::Silent}, {"Silent", L::Silent},
                                                                  {"INFO", L::Off},     {"WARN", L::Off},
                                                                  {"debug", L::Off},    {"", L::Off}}) {
        EXPECT_EQ(db::parseLogMode(m), want) << m;
    }
}

TEST(DbOpen, ConnectionStringsQuoteEveryValue) {
    dv::config::Database s;
    s.host = "db.local";
    s.port = "5432";
    s.username = "u";
    // Holds the characters that matter in a quoted connection value: inside single quotes only the
    // quote and the backslash need a backslash before them.
    s.password = "a b=c@d/e?f'g\\h";
    s.dbName = "shop";
    // TimeZone is a server setting and no libpq connection keyword, so it has to travel inside
    // options as -c, while the other two stay keywords.
    s.config = "sslmode=disable TimeZone=Asia/Shanghai application_name='my app'";
    EXPECT_EQ(db::postgresConnInfo(s),
              "host='db.local' user='u' password='a b=c@d/e?f\\'g\\\\h' dbname='shop' port='5432' sslmode='disable' "
              "application_name='my app' options='-c TimeZone=Asia/Shanghai'");
    // A password cannot add options.
    s.password = "x' sslmode='require";
    s.config = "";
    EXPECT_EQ(db::postgresConnInfo(s), "host='db.local' user='u' password='x\\' sslmode=\\'require' dbname='shop' port='5432'");

    s.port = "3306";
    s.password = "p@ss w=rd/x?y'";
    // Of these options charset and timeout reach the connection text, 10s as connect_timeout 10;
    // parseTime and loc do not appear in it.
    s.config = "?charset=utf8mb4&parseTime=True&loc=Local&timeout=10s";
    auto m = db::mysqlTarget(s);
    EXPECT_EQ(m.connect,
              "host='db.local' port='3306' user='u' password='p@ss w=rd/x?y\\'' dbname='shop' connect_timeout='10' "
              "charset='utf8mb4'");
    s.port = "33a";
    EXPECT_THROW(db::mysqlTarget(s), dv::Error);
}

TEST(DbOpen, TypeAndNameErrors) {
    dv::config::Database s;
    // The type is judged before the name, which is not set yet either, and the message keeps the
    // trailing space as configured.
    s.dbType = "oracle ";
    try {
        db::OpenDatabase(s);
        FAIL();
    } catch (const dv::Error& e) {
        EXPECT_STREQ(e.what(), "unsupported database type: oracle ");
    }
    for (const char* type : {" MySQL ", "postgres", "postgresql"}) {
        s.dbType = type;
        try {
            db::OpenDatabase(s);
            FAIL() << type;
        } catch (const dv::Error& e) {
            EXPECT_STREQ(e.what(), "database configuration error: db-name cannot be empty") << type;
        }
    }
    // An unreachable server fails the open itself.
    s.dbType = " MySQL ";
    s.dbName = "x";
    s.host = "127.0.0.1";
    s.port = "1";
    EXPECT_THROW(db::OpenDatabase(s), dv::Error);
    s.dbType = "postgres";
    EXPECT_THROW(db::OpenDatabase(s), dv::Error);
}

// Start-up ends the process with the fatal message and a non-zero status.
void startWith(dv::config::Database section) {
    auto cfg = std::make_shared<dv::config::Server>();
    cfg->database = std::move(section);
    // initDatabase takes no argument, so the section has to be published before it runs.
    dv::config::publish(cfg);
    dv::initialize::initDatabase();
    // Reached only when initDatabase returns, so status 0 stands for a completed start.
    std::exit(0);
}
// Runs in a death test's child process, so the broken table is registered there and does not reach
// the start that follows.
void startBroken(dv::config::Database section) {
    db::ColumnSchema id{"id", db::Type::Id, 0, 0, 0, true, true, std::string("x y")};
    db::registerTable(db::TableSchema{"dv_broken", {id}, {}});
    startWith(std::move(section));
}
// Takes a wait status: death by a signal counts as failed too, not just a non-zero exit.
bool failed(int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }

TEST(DbStartupDeathTest, FatalMessages) {
    // This style starts the test program anew for each death test and runs this body again up to
    // it, so the lines in between must bear being repeated.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    dv::config::Database bad;
    bad.dbType = "oracle";
    EXPECT_EXIT(startWith(bad), failed, "database start error");
    dv::config::Database unreachable;
    unreachable.dbType = "postgresql";
    unreachable.host = "127.0.0.1";
    unreachable.port = "1";
    unreachable.dbName = "x";
    EXPECT_EXIT(startWith(unreachable), failed, "database start error");
    dv::config::Database nofile;
    nofile.sqlitePath = "/nonexistent-dir/sub/app";
    EXPECT_EXIT(startWith(nofile), failed, "database start error");

    // A table whose migration fails, in a directory of this run's own: two
    // suites at once must not share the file. The death tests' children run
    // this body again and take the parent's directory from the environment.
    constexpr const char* kDirVar = "DV_STARTUP_TEST_DIR";
    // Filled in the parent only. The variable must be set before the two starts below, whose
    // children inherit it and so use the same directory.
    std::optional<dv::test::TempDir> own;
    std::optional<dv::test::ScopedEnv> shared;
    if (!std::getenv(kDirVar)) {
        own.emplace();
        shared.emplace(kDirVar, own->path().string());
    }
    dv::config::Database ok;
    ok.sqlitePath = (std::filesystem::path(std::getenv(kDirVar)) / "app").string();
    EXPECT_EXIT(startBroken(ok), failed, "database initialization error");
    // The second start uses the same path as the failed one and still has to complete.
    EXPECT_EXIT(startWith(ok), ::testing::ExitedWithCode(0), "Migration Completed...");
}

// A crash right after a commit: the database file and its log as they stand
// then (copied while the handle is still open, so that nothing checkpoints
// or closes them) hold every row committed so far, with the log's header
// just written, in the middle of it, after a checkpoint and the log's
// restart, on either sync setting.
TEST(DbOpen, SqliteFilesHoldEveryCommitOnReturn) {
    for (const std::string options : {"", "?_synchronous=NORMAL"}) {
        dv::test::TempDir dir;
        dv::config::Database s;
        s.logMode = "silent";
        s.sqlitePath = dir.file("app.db") + options;
        auto d = db::OpenDatabase(s);
        d->exec("CREATE TABLE t (id integer NOT NULL, body text NOT NULL)");
        int64_t checkpoints = 0;
        for (int commit = 0; commit < 700; ++commit) {
            d->transaction([&](db::Tx& tx) {
                // IDs run on without gaps from 0 and bodies are 400 to 409 bytes long, so ten rows
                // add 4045 bytes and the totals below can be computed.
                for (int i = 0; i < 10; ++i)
                    tx.exec("INSERT INTO t (id, body) VALUES (?, ?)", commit * 10 + i,
                            std::string(400 + i, static_cast<char>('a' + commit % 26)));
            });
            // The first column of the answer is SQLite's busy flag; 0 means the checkpoint was not
            // held up. RESTART makes the next writer begin at the log's start again, a state the
            // later copies are meant to include.
            if (commit % 100 == 99) checkpoints += std::get<0>(d->raw<int64_t>("PRAGMA wal_checkpoint(RESTART)").at(0)) == 0;
            // Copies are taken after commits 0, 233, 466 and 699.
            if (commit != 0 && commit % 233 != 0 && commit != 699) continue;
            const auto crash = dir.path() / ("crash-" + std::to_string(commit));
            std::filesystem::create_directories(crash);
            // The -shm file is left out: it is only an index, which SQLite rebuilds from the log
            // on opening.
            for (const char* f : {"app.db", "app.db-wal"})
                if (std::filesystem::exists(dir.path() / f)) std::filesystem::copy_file(dir.path() / f, crash / f);
            dv::config::Database c;
            c.logMode = "silent";
            c.sqlitePath = (crash / "app.db").string();
            auto after = db::OpenDatabase(c);
            // After commit 233 that is 2340 rows, IDs summing to 2736630 and 946530 bytes; a lost,
            // doubled or cut row changes at least one of the three.
            const int64_t rows = (commit + 1) * 10;
            auto [n, ids, bytes] = after->raw<int64_t, int64_t, int64_t>("SELECT COUNT(*), SUM(id), SUM(length(body)) FROM t").at(0);
            EXPECT_EQ(n, rows) << options << " commit " << commit;
            EXPECT_EQ(ids, rows * (rows - 1) / 2) << options << " commit " << commit;
            EXPECT_EQ(bytes, (commit + 1) * (4000 + 45)) << options << " commit " << commit;
            EXPECT_EQ(std::get<0>(after->raw<std::string>("PRAGMA integrity_check").at(0)), "ok") << options;
        }
        EXPECT_GT(checkpoints, 0) << options;
    }
}

// Another process holds the file's write lock past the busy time-out: the
// writers of this process queued behind each other are each refused once
// their own time-out has passed, not one time-out after another (sixteen in
// a row would take sixteen of them), and the next writer after the lock ends
// goes through.
TEST(DbOpen, SqliteWritersQueuedBehindAnotherProcessAreRefusedAfterTheirOwnTimeOut) {
    dv::test::TempDir dir;
    dv::config::Database s;
    s.logMode = "silent";
    s.sqlitePath = dir.file("app.db");
    auto other = db::OpenDatabase(s);  // a handle of its own: another process to this one
    other->exec("CREATE TABLE t (id integer NOT NULL)");
    constexpr auto kTimeout = std::chrono::milliseconds(500);
    s.sqlitePath += "?_busy_timeout=500";
    auto d = db::OpenDatabase(s);
    // More connections than the 16 writers, so none of them waits for the pool instead of the
    // lock.
    d->setPoolLimits(32, 32);

    dv::test::Gate release;
    std::atomic<bool> holding{false};
    std::thread holder([&] {
        other->transaction([&](db::Tx& tx) {
            tx.exec("INSERT INTO t (id) VALUES (0)");
            // Set after the insert, so the write lock is held once this is seen.
            holding = true;
            release.wait();
        });
    });
    ASSERT_TRUE(dv::test::eventually([&] { return holding.load(); }));

    constexpr int kWriters = 16;
    std::atomic<int> refused{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> writers;
    for (int i = 1; i <= kWriters; ++i)
        writers.emplace_back([&, i] {
            try {
                d->exec("INSERT INTO t (id) VALUES (?)", i);
            } catch (const dv::Error& e) {
                if (std::string(e.what()).find("database is locked") != std::string::npos) ++refused;
            }
        });
    for (auto& w : writers) w.join();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(refused.load(), kWriters);
    // A writer waits at most its turn's time-out and then SQLite's own; the
    // bound is far from both that and the old sixteen time-outs in a row.
    EXPECT_LT(took, kTimeout * (kWriters / 2)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();

    release.release();
    holder.join();
    d->exec("INSERT INTO t (id) VALUES (?)", 99);
    // Rows 0 and 99: the refused writers left nothing.
    EXPECT_EQ(std::get<0>(d->raw<int64_t>("SELECT COUNT(*) FROM t").at(0)), 2);
}

class DbServer : public dv::test::DbTest {};

TEST_P(DbServer, OptionsTakeEffect) {
    if (kind() == dv::test::DbKind::Postgres) {
        auto s = fresh().section();
        s.config = "sslmode=disable TimeZone=Asia/Shanghai";
        auto d = db::OpenDatabase(s);
        auto tz = d->raw<std::string>("SHOW TimeZone");
        ASSERT_EQ(tz.size(), 1u);
        EXPECT_EQ(std::get<0>(tz[0]), "Asia/Shanghai");
    } else if (kind() == dv::test::DbKind::MySQL) {
        auto cs = db().raw<std::string>("SELECT @@character_set_connection");
        EXPECT_EQ(std::get<0>(cs.at(0)), "utf8mb4");
    } else {
        auto mode = db().raw<std::string>("PRAGMA journal_mode");
        EXPECT_EQ(std::get<0>(mode.at(0)), "wal");
        auto busy = db().raw<int64_t>("PRAGMA busy_timeout");
        EXPECT_EQ(std::get<0>(busy.at(0)), 5000);
    }
    // Text beyond ASCII round-trips.
    auto text = db().raw<std::string>("SELECT ?", std::string("访问 Token ✓"));
    EXPECT_EQ(std::get<0>(text.at(0)), "访问 Token ✓");
}

TEST_P(DbServer, SqlLogFollowsTheLogMode) {
    bool canSleep = kind() != dv::test::DbKind::SQLite;  // SQLite has no sleep function
    // A quarter of a second lies above the 200 ms from which a statement is logged as slow.
    const char* sleep = kind() == dv::test::DbKind::Postgres ? "SELECT pg_sleep(0.25)" : "SELECT SLEEP(0.25)";
    // Capturing starts after the open, so the text holds what was logged while the statement ran.
    // A failing statement's exception is dropped, as its log is what counts here.
    auto logged = [&](const char* mode, const char* sql) {
        auto s = fresh().section();
        s.logMode = mode;
        auto d = db::OpenDatabase(s);
        ::testing::internal::CaptureStdout();
        try {
            d->exec(sql);
        } catch (const std::exception&) {
        }
        return ::testing::internal::GetCapturedStdout();
    };
    if (canSleep) {
        EXPECT_NE(logged("Warn", sleep).find("SLOW SQL >= 200ms"), std::string::npos);
        // WARN in capitals parses as Off, so even a slow statement is not logged.
        EXPECT_EQ(logged("WARN", sleep), "");
        EXPECT_EQ(logged("error", sleep), "");
    }
    EXPECT_EQ(logged("silent", "SELECT nonsense FROM nowhere"), "");
    EXPECT_NE(logged("error", "SELECT nonsense FROM nowhere").find("SELECT nonsense FROM nowhere"), std::string::npos);
    std::string info = logged("info", "SELECT 1");
    EXPECT_NE(info.find("[rows:"), std::string::npos);
    EXPECT_NE(info.find("SELECT 1"), std::string::npos);
    EXPECT_EQ(info.substr(0, 1), "\n");
}

DV_ALL_DATABASES(DbServer);

}  // namespace
