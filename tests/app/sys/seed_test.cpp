/*
 * Tests seedSystem on each database through the fixture's handle: what a first start writes, what
 * later starts restore or leave alone, and how the administrator's name and password are chosen.
 * Some tests change rows by SQL between two starts and then look at what the second one did. The
 * menu table and its validator are checked without seeding.
 */
#include "app/sys/service/seed.h"

#include <cstdlib>

#include "app/sys/service/password.h"
#include "app/sys/service/resource_service.h"
#include "app/sys/service/role_service.h"
#include "app/sys/service/user_service.h"
#include "sys_fixture.h"

namespace dv::sys {
namespace {

class Seed : public testing::SysDbTest {
protected:
    void SetUp() override {
        SysDbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ::setenv("DORVEX_ADMIN_PASSWORD", "first-Pass1", 1);
    }
    void TearDown() override {
        ::unsetenv("DORVEX_ADMIN_PASSWORD");
        SysDbTest::TearDown();
    }
    // The row counts after seeding with no edits between starts. Deleted rows count too, so a
    // soft-deleted leftover would show.
    void expectOneOfEach() {
        EXPECT_EQ(count("SELECT COUNT(*) FROM dv_user"), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM dv_role"), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM dv_resource"), 19);
        EXPECT_EQ(count("SELECT COUNT(*) FROM dv_role_resource WHERE role_id = 1"), 19);
        EXPECT_EQ(count("SELECT COUNT(*) FROM dv_user_role"), 1);
        // The link's id is fixed as well and must come back with all 19 digits.
        EXPECT_EQ(count("SELECT COUNT(*) FROM dv_user_role WHERE id = 2068217399865245703 AND user_id = 1 AND role_id = 1"), 1);
    }
};

TEST_P(Seed, MenuTableIsSoundAndInOrder) {
    const auto menus = currentMenuResources();
    ASSERT_EQ(menus.size(), 19u);
    EXPECT_NO_THROW(validateCurrentMenuResources(menus));
    EXPECT_EQ(menus.front().Path, "/dashboard");
    EXPECT_EQ(menus[9].ID, 10017);
    EXPECT_EQ(menus.back().Alias, "MyMessages");

    auto bad = menus;
    bad[3].Alias.clear();
    try {
        validateCurrentMenuResources(bad);
        FAIL();
    } catch (const std::exception& e) {
        // The message names the entry by its title, since the alias is what is missing.
        EXPECT_STREQ(e.what(), "invalid seed menu: \"LLM 供应商\"");
    }
    bad = menus;
    bad[5].ID = bad[2].ID;
    EXPECT_THROW(validateCurrentMenuResources(bad), std::exception);
    bad = menus;
    // The first entry holds this path already, so the clash is between positions 0 and 5.
    bad[5].Path = "/dashboard";
    try {
        validateCurrentMenuResources(bad);
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "duplicate seed menu path: /dashboard");
    }
}

TEST_P(Seed, RepeatedStartsLeaveOneCopyAndRestoreSeedRows) {
    seedSystem(*db_, std::nullopt);
    expectOneOfEach();
    const auto admin = userService().GetByUsername("admin");
    EXPECT_TRUE(verifyPassword(admin.Password, "first-Pass1", "admin").ok);
    EXPECT_EQ(admin.Password.rfind("$argon2id$", 0), 0u);

    // Administrators edit the tree between starts.
    db_->exec("UPDATE dv_resource SET title = 'renamed', created_at = 5, updated_at = 6 WHERE id = 10004");
    // A non-zero deleted_at marks a row as deleted; the next start must set it back.
    db_->exec("UPDATE dv_resource SET deleted_at = 77 WHERE id = 10005");
    db_->exec("DELETE FROM dv_role_resource WHERE resource_id = 10011");
    db_->exec("INSERT INTO dv_resource (id, created_id, created_by, created_at, title, path, deleted_at) "
              "VALUES (555, 1, 'admin', 1, 'Mine', '/mine', 0)");
    // Uses the path of a seeded entry under another id, while row 555 has a path of its own. This
    // difference decides which of the links 900 and 901 survives.
    db_->exec("INSERT INTO dv_resource (id, created_id, created_by, created_at, title, path, deleted_at) "
              "VALUES (556, 1, 'admin', 1, 'Copy', '/settings/users', 0)");
    db_->exec("INSERT INTO dv_role_resource (id, role_id, resource_id) VALUES (900, 1, 555), (901, 1, 556)");
    ::setenv("DORVEX_ADMIN_PASSWORD", "second", 1);

    seedSystem(*db_, std::nullopt);
    EXPECT_EQ(count("SELECT COUNT(*) FROM dv_user"), 1);
    // The seed gives its links the ids 11001 to 11019, one for each menu entry, so 19 rows here
    // prove that the link deleted above is back.
    EXPECT_EQ(count("SELECT COUNT(*) FROM dv_role_resource WHERE role_id = 1 AND id BETWEEN 11001 AND 11019"), 19);
    const auto r = resourceService().GetById(10004);
    EXPECT_EQ(r.Title, "LLM 供应商");
    EXPECT_EQ(r.CreatedAt, 5);
    // The seed writes its own fixed update time over the 6, but keeps the row's creation time of
    // 5.
    EXPECT_EQ(r.UpdatedAt, 1781936428406);
    EXPECT_NO_THROW(resourceService().GetById(10005));  // deleted entry is back
    EXPECT_EQ(count("SELECT COUNT(*) FROM dv_role_resource WHERE id = 900"), 1);  // other paths keep links
    EXPECT_EQ(count("SELECT COUNT(*) FROM dv_role_resource WHERE id = 901"), 0);  // a seed path loses it
    // The existing administrator keeps its password.
    EXPECT_TRUE(verifyPassword(userService().GetByUsername("admin").Password, "first-Pass1", "admin").ok);
}

TEST_P(Seed, DeletedAdministratorStaysDeleted) {
    seedSystem(*db_, std::nullopt);
    db_->exec("UPDATE dv_user SET deleted_at = 9 WHERE id = 1");
    // A setup account does not revive or rename the deleted row, and no second administrator is
    // made.
    seedSystem(*db_, SetupAdmin{"boss", "pw"});
    EXPECT_EQ(count("SELECT COUNT(*) FROM dv_user WHERE id = 1 AND deleted_at = 9 AND username = 'admin'"), 1);
    EXPECT_THROW(userService().GetByUsername("boss"), std::exception);
}

TEST_P(Seed, SetupRenamesAnExistingAdministrator) {
    seedSystem(*db_, std::nullopt);
    // Unlike a changed environment password, a setup account overwrites the existing row: id 1
    // stays and takes the new name and password.
    seedSystem(*db_, SetupAdmin{"boss", "Setup-Pw9"});
    expectOneOfEach();
    const auto u = userService().GetByUsername("boss");
    EXPECT_EQ(u.ID, 1);
    EXPECT_TRUE(verifyPassword(u.Password, "Setup-Pw9", "boss").ok);
}

TEST_P(Seed, WithoutAPasswordSettingARandomOneIsPrintedOnce) {
    ::unsetenv("DORVEX_ADMIN_PASSWORD");
    ::testing::internal::CaptureStdout();
    seedSystem(*db_, std::nullopt);
    seedSystem(*db_, std::nullopt);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string marker = "with the password: ";
    const size_t at = out.find(marker);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find(marker, at + 1), std::string::npos);  // the second start prints nothing
    // Takes the text from the marker's end to the line's end. With the marker at 10, its 19
    // characters and a newline at 49, this is 20 characters from 29.
    const std::string pw = out.substr(at + marker.size(), out.find('\n', at) - at - marker.size());
    EXPECT_GE(pw.size(), 16u);
    EXPECT_TRUE(verifyPassword(userService().GetByUsername("admin").Password, pw, "admin").ok);
}

DV_ALL_DATABASES(Seed);

}  // namespace
}  // namespace dv::sys
