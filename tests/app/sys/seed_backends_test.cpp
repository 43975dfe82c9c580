#include <cstdlib>
#include <filesystem>

#include "app/sys/model/tables.h"
#include "app/sys/service/password.h"
#include "app/sys/service/resource_service.h"
#include "app/sys/service/seed.h"
#include "app/sys/service/session_guard.h"
#include "app/sys/service/store.h"
#include "app/sys/service/store_soci.h"
#include "app/sys/service/user_service.h"
#include "sys_fixture.h"

namespace dv::sys {
namespace {

std::string env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v == nullptr ? "" : v;
}

std::string quote(const std::string& v) { return "'" + v + "'"; }

// The servers that scripts/test.sh starts on loopback; a test is skipped
// when its server is not there.
std::string connectString(const std::string& backend) {
    const std::string p = backend == "postgresql" ? "DORVEX_TEST_PG_" : "DORVEX_TEST_MYSQL_";
    if (env(p + "HOST").empty()) return "";
    if (backend == "postgresql") {
        return "host=" + env(p + "HOST") + " port=" + env(p + "PORT") + " user=" + env(p + "USER") +
               " password=" + quote(env(p + "PASSWORD")) + " dbname=" + env(p + "DB");
    }
    return "host=" + env(p + "HOST") + " port=" + env(p + "PORT") + " user=" + env(p + "USER") +
           " password=" + quote(env(p + "PASSWORD")) + " db=" + env(p + "DB");
}

class SeedOnBackend : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        const std::string backend = GetParam();
        if (backend == "sqlite3") {
            file_ = std::filesystem::temp_directory_path() / ("dorvex-seed-" + std::to_string(::getpid()) + ".db");
            std::filesystem::remove(file_);
            open("db=" + file_.string());
        } else {
            const std::string cs = connectString(backend);
            if (cs.empty()) GTEST_SKIP() << backend << " test server not configured";
            open(cs);
            for (const auto& t : systemTables()) db_->exec("DROP TABLE IF EXISTS " + t.name);
        }
        store::createSystemTables(*db_, backend);
        ::setenv("DORVEX_ADMIN_PASSWORD", "Admin-Pw1", 1);
    }
    void TearDown() override {
        ::unsetenv("DORVEX_ADMIN_PASSWORD");
        store::set(nullptr);
        db_.reset();
        if (!file_.empty()) std::filesystem::remove(file_);
    }
    void open(const std::string& cs) {
        db_ = store::openSoci(GetParam(), cs);
        store::set(db_);
    }
    int64_t count(const std::string& sql) { return db_->query(sql).at(0).i64(0); }

    std::filesystem::path file_;
    std::shared_ptr<store::Database> db_;
};

TEST_P(SeedOnBackend, RestartsLeaveOneAdministratorRoleAndMenuTree) {
    for (int start = 0; start < 3; ++start) {
        // Each start opens its own handle, as a process restart does.
        if (start > 0) open(GetParam() == "sqlite3" ? "db=" + file_.string() : connectString(GetParam()));
        seedSystem(*db_, std::nullopt);
        EXPECT_EQ(count("SELECT COUNT(*) FROM dv_user"), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM dv_role"), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM dv_resource WHERE deleted_at = 0"), 19);
        EXPECT_EQ(count("SELECT COUNT(*) FROM dv_role_resource WHERE role_id = 1"), 19);
        EXPECT_EQ(count("SELECT COUNT(*) FROM dv_user_role WHERE user_id = 1 AND role_id = 1"), 1);
        db_->exec("UPDATE dv_resource SET title = 'x', hidden = ? WHERE id = 10013", {int64_t{1}});
    }
    // The joins, flags and lists that every backend must read alike.
    EXPECT_TRUE(userHoldsMenu(1, {"/settings/users"}));
    EXPECT_FALSE(userHoldsMenu(1, {"/nowhere"}));
    const auto menu = resourceService().ListMenu(1);
    ASSERT_EQ(menu["menus"].size(), 4u);
    // Settings' children by sort: users, roles, menus (flagged after the last start).
    EXPECT_EQ(menu["menus"][3]["children"][0]["meta"]["hidden"], false);
    EXPECT_EQ(menu["menus"][3]["children"][2]["meta"]["hidden"], true);
    EXPECT_EQ(menu["menus"][0]["meta"]["order"], 300);
    const auto r = resourceService().GetById(10011);
    EXPECT_TRUE(r.keepAlive);
    EXPECT_EQ(r.title, "用户管理");
    EXPECT_TRUE(verifyPassword(userService().GetByUsername("admin").password, "Admin-Pw1", "admin").ok);
    userService().CreateSession("ua", "127.0.0.1", 1, "admin", "sid-1");
    EXPECT_TRUE(sessionGuard().accountActive(1, "sid-1"));
    EXPECT_NO_THROW(userService().UpdateSession(1, "sid-1", "127.0.0.1"));
}

INSTANTIATE_TEST_SUITE_P(Backends, SeedOnBackend, ::testing::Values("sqlite3", "postgresql", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace dv::sys
