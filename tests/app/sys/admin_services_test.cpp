/*
 * Runs the user, role, menu resource and resource API services against a seeded database and
 * checks what they store, refuse and answer. The fixture seeds before the test body, and its
 * helpers create users and roles through the services themselves. Refusals are compared by their
 * message through errorOf, while direct SQL looks up new IDs and checks link rows. The last test
 * compares whole answers with golden files.
 */
#include "app/sys/service/password.h"
#include "app/sys/service/resource_service.h"
#include "app/sys/service/role_service.h"
#include "app/sys/service/seed.h"
#include "app/sys/service/user_service.h"
#include "core/error.h"
#include "support/golden.h"
#include "sys_fixture.h"
#include "test_util.h"

namespace dv::sys {
namespace {

// The name given here is what a created user's CreatedBy holds.
const Caller kAdmin{1, "admin"};

using dv::test::errorOf;

class AdminServices : public testing::SysDbTest {
protected:
    void SetUp() override {
        SysDbTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be checked here before db_ is used.
        if (IsSkipped() || HasFatalFailure()) return;
        ::setenv("DORVEX_ADMIN_PASSWORD", "Admin-Pw1", 1);
        // The password variable is set first so that it is already in the environment when seeding
        // runs.
        seedSystem(*db_, std::nullopt);
    }
    // Clearing the variable keeps it from leaking into later tests of the same process.
    void TearDown() override {
        ::unsetenv("DORVEX_ADMIN_PASSWORD");
        SysDbTest::TearDown();
    }
    // The password is derived from the name, so "alice" gets "pw-alice". The ID is read back by
    // name, and a refusal from AssignSet passes through to the caller.
    int64_t createUser(const std::string& name, std::vector<int64_t> roles = {}) {
        UserAssignSetParams p;
        p.username = name;
        p.password = "pw-" + name;
        p.roleIds = std::move(roles);
        userService().AssignSet(kAdmin, p);
        return userService().GetByUsername(name).ID;
    }
    // Here count returns the selected id rather than a number of rows. The deleted_at condition
    // matters because a deleted role's name can be used again, as the Roles test does with "ops".
    int64_t createRole(const std::string& name, std::vector<int64_t> menus = {}, int64_t sort = 0) {
        RoleResourceSetParams p;
        p.name = name;
        p.alias = name + "-alias";
        p.sort = sort;
        p.resourceIds = std::move(menus);
        roleService().ResourceSet(kAdmin, p);
        return count("SELECT id FROM dv_role WHERE name = ? AND deleted_at = 0", name);
    }
};

TEST_P(AdminServices, UserCreateAndEdit) {
    UserAssignSetParams p;
    p.username = "alice";
    // Without an id AssignSet creates, and creating demands a password.
    EXPECT_EQ(errorOf([&] { userService().AssignSet(kAdmin, p); }), "用户密码不能为空");
    const int64_t alice = createUser("alice", {1});
    EXPECT_EQ(errorOf([&] { createUser("alice"); }), "用户名已存在");

    User stored = userService().GetByUsername("alice");
    // Neither sex nor status was given, so both 1s are defaults.
    EXPECT_EQ(stored.Sex, 1);
    EXPECT_EQ(stored.Status, 1);
    EXPECT_EQ(stored.CreatedBy, "admin");
    EXPECT_TRUE(verifyPassword(stored.Password, "pw-alice", "alice").ok);

    // Edit: links replaced, password ignored, status kept.
    userService().Update([&] { User u; u.ID = alice; u.Status = 2; return u; }());
    UserAssignSetParams e;
    e.id = alice;
    e.username = "alice2";
    e.password = "ignored";
    e.nickName = "Al";
    // No role 7 or 8 is created in this test; the links are stored as given and replace the
    // earlier link to role 1.
    e.roleIds = {7, 8};
    EXPECT_TRUE(userService().AssignSet(kAdmin, e));
    const nlohmann::json resp = userService().GetUserRespById(alice);
    EXPECT_EQ(resp["username"], "alice2");
    EXPECT_EQ(resp["nickName"], "Al");
    EXPECT_EQ(resp["status"], 2);
    // IDs are written as strings in the JSON answer.
    EXPECT_EQ(resp["roleIds"], nlohmann::json::array({"7", "8"}));
    EXPECT_FALSE(resp.contains("password"));
    // The rename keeps the password working.
    EXPECT_TRUE(verifyPassword(userService().GetByUsername("alice2").Password, "pw-alice", "alice2").ok);

    // Editing a user that does not exist changes nothing.
    e.id = 424242;
    EXPECT_EQ(errorOf([&] { userService().AssignSet(kAdmin, e); }), "record not found");
    EXPECT_EQ(count("SELECT COUNT(*) FROM dv_user_role WHERE user_id = 424242"), 0);

    // A deleted name can be taken again.
    userService().Delete({{alice}});
    EXPECT_NO_THROW(createUser("alice2"));
    // The count uses the old user's ID: role 1 was replaced by 7 and 8, so two rows remain after
    // the delete. The new alice2 was created without roles.
    EXPECT_EQ(count("SELECT COUNT(*) FROM dv_user_role WHERE user_id = ?", alice), 2);  // links stay
}

TEST_P(AdminServices, UserUpdateResetAssignAndLists) {
    const int64_t bob = createUser("bob");
    User u;
    u.ID = bob;
    // A status of 3 is dropped without an error: the stored 1 stays, while the phone from the same
    // call is saved.
    u.Status = 3;
    u.Phone = "13800000000";
    userService().Update(u);
    User after = userService().GetByUsername("bob");
    EXPECT_EQ(after.Status, 1);
    EXPECT_EQ(after.Phone, "13800000000");
    // Starting from a fresh User makes the phone empty again, so the next update shows that an
    // empty field is not written.
    u = User{};
    u.ID = bob;
    userService().Update(u);  // empty fields keep stored values
    EXPECT_EQ(userService().GetByUsername("bob").Phone, "13800000000");
    u.ID = 999;
    EXPECT_EQ(errorOf([&] { userService().Update(u); }), "record not found");

    // IDs that match no user are passed over: bob's password changes although 777 does not exist,
    // and a list holding only 777 also succeeds.
    EXPECT_TRUE(userService().ResetPassword({{bob, 777}, "new-Pass1"}));
    EXPECT_TRUE(verifyPassword(userService().GetByUsername("bob").Password, "new-Pass1", "bob").ok);
    EXPECT_TRUE(userService().ResetPassword({{777}, "x"}));

    AssignRolesParams ar;
    ar.userIds = {bob};
    ar.roleIds = {1};
    userService().AssignRoles(ar);
    userService().AssignRoles(ar);  // the same pair is stored again
    EXPECT_EQ(count("SELECT COUNT(*) FROM dv_user_role WHERE user_id = ? AND role_id = 1", bob), 2);
    ar.roleIds.clear();
    EXPECT_NE(errorOf([&] { userService().AssignRoles(ar); }), "");

    // A user without links answers with an empty array, not null.
    EXPECT_EQ(nlohmann::json(userService().GetUserRespById(createUser("nolinks")))["roleIds"], nlohmann::json::array());
    EXPECT_EQ(errorOf([&] { userService().GetUserRespById(31337); }), "record not found");
    EXPECT_EQ(userService().GetUserInfo(bob).Password, "");

    UserPageParams pp;
    // The name filter matches substrings, so the seeded admin is left out and the total is 2.
    pp.username = "o";  // bob, nolinks
    // Out-of-range paging is corrected rather than refused: page 0 becomes 1 and size -5 becomes
    // 10.
    pp.Page = 0;
    pp.PageSize = -5;
    const auto page = userService().Page(pp);
    EXPECT_EQ(page.Total, 2);
    EXPECT_EQ(page.Page, 1);
    EXPECT_EQ(page.PageSize, 10);
    pp.username = "zzz";
    EXPECT_EQ(nlohmann::json(userService().Page(pp))["records"], nlohmann::json::array());

    u = User{};
    u.ID = bob;
    // List leaves out users with status 2, so disabling bob takes the three users down to two.
    u.Status = 2;
    userService().Update(u);
    EXPECT_EQ(userService().List({}).size(), 2u);  // admin and nolinks
}

TEST_P(AdminServices, Roles) {
    const int64_t ops = createRole("ops", {10003, 10004}, 5);
    EXPECT_EQ(errorOf([&] { createRole("ops"); }), "角色名称已存在");
    createRole("low", {}, 0);

    roleService().Update([&] { Role r; r.ID = ops; r.Status = 2; return r; }());
    EXPECT_EQ(nlohmann::json(roleService().GetRoleRespById(ops))["status"], 2);
    // Resource-set without status enables; sort 0 keeps the stored sort.
    RoleResourceSetParams e;
    // Status and sort are left unset: the status goes from 2 back to 1 and the sort stays 5, while
    // the empty resource list removes both links.
    e.id = ops;
    e.name = "ops";
    e.alias = "o";
    e.resourceIds = {};
    roleService().ResourceSet(kAdmin, e);
    const nlohmann::json resp = roleService().GetRoleRespById(ops);
    EXPECT_EQ(resp["status"], 1);
    EXPECT_EQ(resp["sort"], 5);
    EXPECT_EQ(resp["resourceIds"], nlohmann::json::array());
    e.id = 5150;
    EXPECT_EQ(errorOf([&] { roleService().ResourceSet(kAdmin, e); }), "record not found");
    EXPECT_EQ(count("SELECT COUNT(*) FROM dv_role_resource WHERE role_id = 5150"), 0);
    EXPECT_EQ(errorOf([&] { roleService().Update([] { Role r; r.ID = 5150; return r; }()); }), "record not found");

    RolePageParams pp;
    const auto page = nlohmann::json(roleService().Page(pp));
    // The three are the seeded role, "ops" and "low".
    ASSERT_EQ(page["records"].size(), 3u);
    EXPECT_EQ(page["records"][0]["name"], "ops");  // highest sort first
    // The resource-set above enabled the role again, so it must be disabled once more before List
    // can leave it out.
    roleService().Update([&] { Role r; r.ID = ops; r.Status = 2; return r; }());
    EXPECT_EQ(roleService().List({}).size(), 2u);

    const int64_t carol = createUser("carol", {ops});
    roleService().Delete({{ops}});
    // Deleting a role does not remove its user links, so carol's answer still names the deleted
    // ID.
    EXPECT_EQ(nlohmann::json(userService().GetUserRespById(carol))["roleIds"], nlohmann::json::array({std::to_string(ops)}));
    EXPECT_NO_THROW(createRole("ops"));  // name of a deleted role is free
}

TEST_P(AdminServices, MenusAndMenuTree) {
    ResourceCreateParams cp;
    cp.r.Pid = 10010;
    cp.r.Title = "Extra";
    cp.r.Path = "/settings/extra";
    cp.r.Type = 1;
    // Status 7 is not kept on create; the menu is stored with 1.
    cp.r.Status = 7;
    cp.r.Hidden = true;
    resourceService().Create(kAdmin, cp);
    const int64_t extra = count("SELECT id FROM dv_resource WHERE path = '/settings/extra'");
    auto r = resourceService().GetById(extra);
    EXPECT_EQ(r.Status, 1);
    Resource upd;
    upd.ID = extra;
    // A false Hidden cannot be told from one left unset, so Update keeps the stored true.
    upd.Hidden = false;
    resourceService().Update(upd);
    EXPECT_TRUE(resourceService().GetById(extra).Hidden);
    upd.ID = 1234;
    EXPECT_EQ(errorOf([&] { resourceService().Update(upd); }), "record not found");

    // Three things block a delete, each with its own message: child menus, a role link and a
    // linked API.
    EXPECT_EQ(errorOf([&] { resourceService().Delete({{10010}}); }), "存在子菜单不允许删除");
    EXPECT_EQ(errorOf([&] { resourceService().Delete({{10011}}); }), "存在角色关联菜单不允许删除");
    // The new menu has no children or role links, so this API is its only obstacle, and removing
    // it lets the delete succeed.
    const int64_t api = resourceApiService().Create(kAdmin, {extra, "/v1/x", "POST"});
    EXPECT_EQ(errorOf([&] { resourceService().Delete({{extra}}); }), "存在关联资源权限API不允许删除");
    resourceApiService().Delete({{api}});
    EXPECT_TRUE(resourceService().Delete({{extra}}));
    EXPECT_EQ(errorOf([&] { resourceService().GetById(extra); }), "record not found");

    const nlohmann::json tree = resourceService().ListTree({});
    ASSERT_EQ(tree.size(), 4u);
    EXPECT_EQ(tree[0]["path"], "/dashboard");  // sort 300 first
    EXPECT_EQ(tree[1]["children"].size(), 7u);
    // A filter that leaves no tree answers null, unlike the empty arrays of the paged lists.
    EXPECT_TRUE(nlohmann::json(resourceService().ListTree({"用户"})).is_null());  // the match's parent does not match

    // ListMenu takes a user ID. User 1 gets menus and an empty permission array, while dave, who
    // has no roles, gets null for both.
    const nlohmann::json menu = resourceService().ListMenu(1);
    ASSERT_EQ(menu["menus"].size(), 4u);
    EXPECT_EQ(menu["menus"][0]["name"], "Dashboard");
    EXPECT_EQ(menu["menus"][0]["meta"]["order"], 300);
    EXPECT_EQ(menu["permissions"], nlohmann::json::array());
    const int64_t dave = createUser("dave");
    const nlohmann::json none = resourceService().ListMenu(dave);
    EXPECT_TRUE(none["menus"].is_null());
    EXPECT_TRUE(none["permissions"].is_null());

    EXPECT_EQ(resourceApiService().ListByResourceId({}).size(), 0u);
}

// The editors', the menu tree's and the navigation's answer bytes, on each database.
TEST_P(AdminServices, AnswersMatchTheGoldenFiles) {
    // The user must exist before the cases run, because the first one looks erin up by name.
    UserAssignSetParams u;
    u.username = "erin";
    u.password = "pw-erin";
    u.nickName = "Erin";
    u.roleIds = {1, 7};
    userService().AssignSet(kAdmin, u);
    // The new user's ID is replaced by fixed text so that the comparison does not depend on which
    // ID the database assigned.
    test::expectGoldenCases(__FILE__, {
        {"user.json",
         [] {
             auto j = testing::answer(userService().GetUserRespById(userService().GetByUsername("erin").ID));
             j["id"] = "<new user>";
             return j;
         }},
        {"role.json", [] { return testing::answer(roleService().GetRoleRespById(1)); }},
        {"resource_tree.json", [] { return testing::answer(resourceService().ListTree({})); }},
        {"resource_tree_empty.json", [] { return testing::answer(resourceService().ListTree({"用户"})); }},
        {"menus.json", [] { return testing::answer(resourceService().ListMenu(1)); }},
        // A user that no role grants an entry.
        {"menus_none.json", [&] { return testing::answer(resourceService().ListMenu(createUser("nobody"))); }},
    });
}

// TEST_P bodies run only once their suite is instantiated with parameters.
DV_ALL_DATABASES(AdminServices);

}  // namespace
}  // namespace dv::sys
