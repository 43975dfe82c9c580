/*
 * Gives each test a database of its own and removes it afterwards. For SQLite that is a file in a
 * new temporary directory; for a server kind, create() connects with settings from the
 * environment, issues CREATE DATABASE and keeps a section pointing at the new name. The destructor
 * tells from dir_ and admin_ what there is to remove. DbTest publishes its handle process-wide and
 * releases its own hold before the database goes.
 */
#include "support/db_fixture.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>

namespace dv::test {

namespace {
std::string env(const char* name) {
    const char* v = std::getenv(name);
    // getenv gives null for an unset variable, from which no std::string may be built; unset and
    // empty look the same to callers.
    return v ? v : "";
}

std::string uniqueName() {
    static std::atomic<int> n{0};
    std::random_device rd;
    // The process id separates test binaries running at once, the counter separates databases
    // within one, and the random part helps when an id comes round again: dvt_4211_0_50377.
    return "dvt_" + std::to_string(::getpid()) + "_" + std::to_string(n++) + "_" + std::to_string(rd() % 100000);
}

config::Database serverSection(DbKind k) {
    std::string p = k == DbKind::Postgres ? "DORVEX_TEST_PG_" : "DORVEX_TEST_MYSQL_";
    config::Database s;
    s.dbType = k == DbKind::Postgres ? "postgresql" : "mysql";
    s.host = env((p + "HOST").c_str());
    s.port = env((p + "PORT").c_str());
    s.username = env((p + "USER").c_str());
    s.password = env((p + "PASSWORD").c_str());
    s.dbName = env((p + "DB").c_str());
    s.config = k == DbKind::Postgres ? "sslmode=disable" : "charset=utf8mb4&parseTime=True&loc=Local";
    s.logMode = "silent";
    return s;
}
}  // namespace

bool ciRequiresEveryDatabase() { return env("CI") == "true"; }

std::string kindName(DbKind k) {
    switch (k) {
        case DbKind::SQLite: return "SQLite";
        case DbKind::Postgres: return "Postgres";
        case DbKind::MySQL: return "MySQL";
    }
    return "?";
}

std::unique_ptr<FreshDatabase> FreshDatabase::create(DbKind kind, std::string& why) {
    auto f = std::unique_ptr<FreshDatabase>(new FreshDatabase());
    f->kind_ = kind;
    std::string name = uniqueName();
    if (kind == DbKind::SQLite) {
        auto dir = std::filesystem::temp_directory_path() / name;
        std::filesystem::create_directories(dir);
        f->dir_ = dir.string();
        f->section_.dbType = "sqlite";
        f->section_.sqlitePath = (dir / "test.db").string();
        f->section_.logMode = "silent";
        return f;
    }
    config::Database admin = serverSection(kind);
    if (admin.host.empty()) {
        why = kindName(kind) + " test server not configured (run scripts/test.sh, which exports " +
              (kind == DbKind::Postgres ? "DORVEX_TEST_PG_*" : "DORVEX_TEST_MYSQL_*") + ")";
        return nullptr;
    }
    {
        // The new database does not exist yet, so this connects to the configured one; the block
        // releases that handle once the statement has run.
        auto a = db::OpenDatabase(admin);
        db::Stmt st;
        st.append("CREATE DATABASE " + a->quote(name));
        a->run(st);
    }
    // Set only after the CREATE succeeded: had it thrown, the destructor would find admin_ empty
    // and drop nothing.
    f->admin_ = name;
    f->section_ = admin;
    f->section_.dbName = name;
    return f;
}

FreshDatabase::~FreshDatabase() {
    // An exception leaving a destructor ends the process, so a failed cleanup is only printed.
    try {
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
        if (!admin_.empty()) {
            auto a = db::OpenDatabase(serverSection(kind_));
            db::Stmt st;
            // PostgreSQL refuses to drop a database that still has connections; WITH (FORCE) ends
            // them first.
            st.append("DROP DATABASE IF EXISTS " + a->quote(admin_) + (kind_ == DbKind::Postgres ? " WITH (FORCE)" : ""));
            a->run(st);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "test database cleanup failed: %s\n", e.what());
    }
}

std::shared_ptr<db::Database> FreshDatabase::open(const std::string& sqliteOptions) const {
    auto section = section_;
    // Changes a local copy, so options last for one handle: "_synchronous=OFF" opens
    // test.db?_synchronous=OFF. Server kinds ignore them.
    if (!sqliteOptions.empty() && kind_ == DbKind::SQLite) section.sqlitePath += "?" + sqliteOptions;
    auto d = db::OpenDatabase(section);
    d->setPoolLimits(10, 100);
    return d;
}

void DbTest::SetUp() {
    std::string why;
    fresh_ = FreshDatabase::create(GetParam(), why);
    if (!fresh_) {
        if (ciRequiresEveryDatabase()) FAIL() << why << "; CI=true requires every database";
        GTEST_SKIP() << "!!! " << why << " - SKIPPED !!!";
    }
    handle_ = fresh_->open();
    db::setDB(handle_);
}

void DbTest::TearDown() {
    // The handle is null when SetUp was skipped or failed.
    if (handle_) handle_->closeIdle();
    handle_.reset();
    fresh_.reset();
}

void DbTest::reopen() {
    handle_->closeIdle();
    handle_ = fresh_->open();
    // Without this, code that uses the global handle would stay on the old one.
    db::setDB(handle_);
}

}  // namespace dv::test
