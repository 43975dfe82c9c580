/*
 * Runs the system module's start-up on each database: schema registration, then db::initData with
 * its migration and seed. The tests repeat the start, pass a setup account, and let several
 * instances start together, then check row counts, ids and the services' answers.
 * registerSystemSchema must come before initData, which works from what was registered.
 */
#include <cstdlib>
#include <latch>
#include <map>
#include <thread>
#include <vector>

#include "app/sys/service/password.h"
#include "app/sys/service/resource_service.h"
#include "app/sys/service/seed.h"
#include "app/sys/service/session_guard.h"
#include "app/sys/service/user_service.h"
#include "core/db/db.h"
#include "initialize/modules.h"
#include "support/db_fixture.h"

namespace dv::sys {
namespace {

// The start-up path itself: registration, migration and seed hooks, with a
// new handle for every start.
class SeedOnStart : public dv::test::DbTest {
protected:
    void SetUp() override {
        ::setenv("DORVEX_ADMIN_PASSWORD", "Admin-Pw1", 1);
        DbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        registerSystemSchema();
    }
    void TearDown() override {
        ::unsetenv("DORVEX_ADMIN_PASSWORD");
        DbTest::TearDown();
    }
    int64_t count(const std::string& sql) { return std::get<0>(db::GetDB().raw<int64_t>(sql).at(0)); }
};

TEST_P(SeedOnStart, RestartsLeaveOneAdministratorRoleAndMenuTree) {
    for (int start = 0; start < 3; ++start) {
        // The first round starts on the empty database; each later one opens a new handle on the
        // data the round before left.
        if (start > 0) reopen();
        db::initData(db());
        EXPECT_EQ(count("SELECT COUNT(*) FROM dv_user"), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM dv_role"), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM dv_resource WHERE deleted_at = 0"), 19);
        EXPECT_EQ(count("SELECT COUNT(*) FROM dv_role_resource WHERE role_id = 1"), 19);
        EXPECT_EQ(count("SELECT COUNT(*) FROM dv_user_role WHERE user_id = 1 AND role_id = 1"), 1);
        // Edits a seeded row before the next start, which must neither duplicate nor drop it. The
        // flag is bound as a parameter because databases differ in how they write a boolean. The
        // last round's edit stays for the checks below.
        db::GetDB().exec("UPDATE dv_resource SET title = 'x', hidden = ? WHERE id = 10013", true);
    }
    // The joins, flags and lists that every backend must read alike.
    EXPECT_TRUE(userHoldsMenu(1, {"/settings/users"}));
    EXPECT_FALSE(userHoldsMenu(1, {"/nowhere"}));
    const nlohmann::json menu = resourceService().ListMenu(1);
    ASSERT_EQ(menu["menus"].size(), 4u);
    // Settings' children by sort: users, roles, menus (flagged after the last start).
    EXPECT_EQ(menu["menus"][3]["children"][0]["meta"]["hidden"], false);
    EXPECT_EQ(menu["menus"][3]["children"][2]["meta"]["hidden"], true);
    EXPECT_EQ(menu["menus"][0]["meta"]["order"], 300);
    const auto r = resourceService().GetById(10011);
    EXPECT_TRUE(r.KeepAlive);
    EXPECT_EQ(r.Title, "用户管理");
    EXPECT_TRUE(verifyPassword(userService().GetByUsername("admin").Password, "Admin-Pw1", "admin").ok);
    userService().CreateSession("ua", "127.0.0.1", 1, "admin", "sid-1");
    EXPECT_TRUE(sessionGuard().accountActive(1, "sid-1"));
    EXPECT_NO_THROW(userService().UpdateSession(1, "sid-1", "127.0.0.1"));
}

TEST_P(SeedOnStart, SetupAdministratorThroughTheSeedHook) {
    db::AdminAccount admin{"boss", "Setup-Pw9"};
    // The setup account wins over the password in the environment, and the administrator's row, id
    // 1, takes its name.
    db::initData(db(), &admin);
    const auto u = userService().GetByUsername("boss");
    EXPECT_EQ(u.ID, 1);
    EXPECT_TRUE(verifyPassword(u.Password, "Setup-Pw9", "boss").ok);
}

// Several instances started at once on one empty database, each with a handle
// of its own: all come up, and the seed is what one start leaves.
TEST_P(SeedOnStart, InstancesStartingTogetherOnAnEmptyDatabase) {
    initialize::registerSchemas();  // every table, as the server migrates them
    const std::vector<std::string> seedTables = {"dv_user", "dv_role", "dv_resource", "dv_role_resource",
                                                 "dv_user_role"};
    auto seedOf = [&](db::Database& d) {
        std::map<std::string, std::vector<std::tuple<int64_t>>> ids;
        // Only ids are compared, because times and password salts differ between two databases.
        // The fixed order makes the lists comparable.
        for (const auto& t : seedTables) ids[t] = d.raw<int64_t>("SELECT id FROM " + t + " ORDER BY id");
        return ids;
    };
    std::string why;
    // A second database of the same kind, seeded by a single start, gives the expected ids.
    auto single = test::FreshDatabase::create(kind(), why);
    ASSERT_TRUE(single) << why;
    auto alone = single->open();
    db::initData(*alone);

    constexpr int kInstances = 4;
    std::vector<std::shared_ptr<db::Database>> handles;
    for (int i = 0; i < kInstances; ++i) handles.push_back(openAnother());
    std::latch start(kInstances);
    std::vector<std::string> errors(kInstances);
    std::vector<std::thread> instances;
    for (int i = 0; i < kInstances; ++i)
        instances.emplace_back([&, i] {
            // Holds every thread until all four have arrived, so that the calls to initData can
            // overlap.
            start.arrive_and_wait();
            // An exception that left a thread would end the whole process. Each thread writes its
            // own element, so no lock is needed, and the vector is read after the joins.
            try {
                db::initData(*handles[i]);
            } catch (const std::exception& e) {
                errors[i] = e.what();
            }
        });
    for (auto& t : instances) t.join();
    EXPECT_EQ(errors, std::vector<std::string>(kInstances));
    EXPECT_EQ(seedOf(db()), seedOf(*alone));
    EXPECT_EQ(count("SELECT COUNT(*) FROM dv_resource WHERE deleted_at = 0"), 19);
    for (auto& h : handles) h->closeIdle();
    alone->closeIdle();
}

DV_ALL_DATABASES(SeedOnStart);

}  // namespace
}  // namespace dv::sys
