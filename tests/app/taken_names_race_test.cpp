// Two requests at once for one name that must be unique among live rows:
// the second is let in between the first one's read-before check and its
// write, and the pair must end as one order of the two would: the first
// refused with its own text, one live row.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "app/ai/model/ai_models.h"
#include "app/ai/service/keys/access_token_tag_service.h"
#include "app/ai/service/write_seam.h"
#include "app/apps/remote-agent/model/remote_agent_models.h"
#include "app/apps/remote-agent/service/remote_agent_service_group.h"
#include "app/sys/model/sys_models.h"
#include "app/sys/service/role_service.h"
#include "app/sys/service/user_service.h"
#include "support/db_fixture.h"
#include "support/let_in.h"
#include "test_util.h"

namespace db = dv::db;
namespace sys = dv::sys;
namespace ai = dv::ai;
namespace ra = dv::remoteagent;
using dv::test::DbKind;
using dv::test::LetIn;
using dv::test::errorOf;

namespace {


class TakenNames : public dv::test::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        migrate<sys::User, sys::UserRole, sys::Role, sys::RoleResource, ai::AccessTokenTag, ra::Agent, ra::Heartbeat,
                ra::Conversation, ra::Message, ra::MessageChunk, ra::Command>();
        agents = ra::NewRemoteAgentServiceGroup();
        ai::writeSeam().hold = [this](std::string_view step) {
            if (step == "token-tag/save:checked") tagSave.at(step);
        };
        agents->agentService->repository().seam.hold = [this](std::string_view step) {
            if (step == "create") agentCreate.at(step);
        };
    }
    void TearDown() override {
        ai::writeSeam().hold = nullptr;
        if (agents) agents->agentService->StopLivenessTracking();
        agents.reset();
        DbTest::TearDown();
    }
    int64_t count(const std::string& sql, const std::string& arg) {
        return std::get<0>(db().raw<int64_t>(sql, arg).at(0));
    }
    sys::UserService users;
    sys::RoleService roles;
    ai::AccessTokenTagService tags;
    std::shared_ptr<ra::RemoteAgentServiceGroup> agents;
    // The seams of the tag service and the agent service after their checks.
    dv::RaceSeam tagSave, agentCreate;
    const sys::Caller admin{1, "admin"};
    // The first of two requests held at `seam`, the second let in; the
    // outcomes (empty: success) of both.
    std::pair<std::string, std::string> heldPair(dv::RaceSeam& seam, bool firstHoldsLock,
                                                 const std::function<void()>& first,
                                                 const std::function<void()>& second) {
        std::string a = "not answered", b = "not answered";
        dv::test::holdAndLetIn(db(), kind(), seam, firstHoldsLock, [&] { a = errorOf(first); },
                               [&] { b = errorOf(second); });
        return {a, b};
    }
};

TEST_P(TakenNames, TheSecondOfTwoAtOnceIsRefusedWithThePartsText) {
    auto user = [&](const std::string& name, const std::string& password) {
        return [=, this] {
            sys::UserAssignSetParams p;
            p.username = name;
            p.password = password;
            users.AssignSet(admin, p);
        };
    };
    auto role = [&](const std::string& name) {
        return [=, this] {
            sys::RoleResourceSetParams p;
            p.name = name;
            p.alias = name;
            roles.ResourceSet(admin, p);
        };
    };
    auto tag = [&](const std::string& name, int64_t id = 0) {
        return [=, this] {
            ai::AccessTokenTagSaveParams p;
            p.caller = {1, "admin"};
            p.tag.ID = id;
            p.tag.Name = name;
            tags.Save(p);
        };
    };
    auto agent = [&](const std::string& key) {
        return [=, this] {
            ra::AgentCreateParams p;
            p.Request.agentKey = key;
            p.Request.name = key + " machine";
            p.ControllerURL = "http://127.0.0.1:9";
            agents->agentService->Create(p);
        };
    };
    struct Case {
        const char* name;
        dv::RaceSeam* seam;  // where the first request is held
        std::function<void()> setup, first, second;
        const char* refusal;
        std::string live;  // counts the live rows the pair leaves
        std::string value;
    };
    int64_t renamedTag = 0;
    const Case cases[] = {
        {"user created twice", &users.seam, {}, user("alice", "first-pw"), user("alice", "second-pw"),
         "用户名已存在", "SELECT COUNT(*) FROM dv_user WHERE deleted_at = 0 AND username = ?", "alice"},
        {"role created twice", &roles.seam, {}, role("ops"), role("ops"), "角色名称已存在",
         "SELECT COUNT(*) FROM dv_role WHERE deleted_at = 0 AND name = ?", "ops"},
        // Equal ignoring case.
        {"tag VIPX and tag vipx", &tagSave, {}, tag("VIPX"), tag("vipx"), "标签名称已存在",
         "SELECT COUNT(*) FROM dv_ai_access_token_tag WHERE deleted_at = 0 AND LOWER(name) = ?", "vipx"},
        // A rename is the other write that takes a name.
        {"tag renamed to Gold while gold is created", &tagSave,
         [&] {
             tag("plain")();
             renamedTag = db().query<ai::AccessTokenTag>().where("name = ?", "plain").first().ID;
         },
         [&] { tag("Gold", renamedTag)(); }, tag("gold"), "标签名称已存在",
         "SELECT COUNT(*) FROM dv_ai_access_token_tag WHERE deleted_at = 0 AND LOWER(name) = ?", "gold"},
        {"agent key created twice", &agentCreate, {}, agent("builder-1"), agent("builder-1"),
         "Agent Key 已存在", "SELECT COUNT(*) FROM dv_remote_agent WHERE deleted_at = 0 AND agent_key = ?",
         "builder-1"},
    };
    for (const auto& c : cases) {
        if (c.setup) c.setup();
        auto [first, second] = heldPair(*c.seam, LetIn::kFirstHoldsNothing, c.first, c.second);
        EXPECT_EQ(second, "") << c.name;
        EXPECT_EQ(first, c.refusal) << c.name;
        EXPECT_EQ(count(c.live, c.value), 1) << c.name;
    }
    // The refused rename changed nothing.
    EXPECT_EQ(db().getById<ai::AccessTokenTag>(renamedTag).Name, "plain");
    // Renames into a taken name, with nobody racing, answer the same texts.
    user("carol", "pw")();
    sys::User carol = users.GetByUsername("carol");
    carol.Username = "alice";
    EXPECT_EQ(errorOf([&] { users.Update(carol); }), "用户名已存在");
    role("audit")();
    sys::Role audit = db().query<sys::Role>().where("name = ?", "audit").first();
    audit.Name = "ops";
    EXPECT_EQ(errorOf([&] { roles.Update(audit); }), "角色名称已存在");
}

// A double-clicked save of an edit: each replaces the links of the record.
TEST_P(TakenNames, TwoEditsAtOnceLeaveTheLinksOfOne) {
    sys::UserAssignSetParams u;
    u.username = "bob";
    u.password = "pw";
    u.roleIds = {11};
    users.AssignSet(admin, u);
    u.id = users.GetByUsername("bob").ID;
    u.password.clear();
    sys::RoleResourceSetParams r;
    r.name = r.alias = "ops";
    r.resourceIds = {11};
    roles.ResourceSet(admin, r);
    r.id = db().query<sys::Role>().where("name = ?", "ops").first().ID;
    struct Case {
        const char* name;
        dv::RaceSeam* seam;
        std::function<void(std::vector<int64_t>)> edit;
        std::string links;  // the record's linked IDs
        int64_t id;
    };
    const Case cases[] = {
        {"user's roles", &users.seam,
         [&](std::vector<int64_t> ids) {
             auto q = u;
             q.roleIds = std::move(ids);
             users.AssignSet(admin, q);
         },
         "SELECT role_id FROM dv_user_role WHERE user_id = ? ORDER BY role_id", u.id},
        {"role's menus", &roles.seam,
         [&](std::vector<int64_t> ids) {
             auto q = r;
             q.resourceIds = std::move(ids);
             roles.ResourceSet(admin, q);
         },
         "SELECT resource_id FROM dv_role_resource WHERE role_id = ? ORDER BY resource_id", r.id},
    };
    for (const auto& c : cases) {
        // The second waits for the first's lock on the record.
        auto [first, second] = heldPair(*c.seam, LetIn::kFirstHoldsLock, [&] { c.edit({21, 22}); },
                                        [&] { c.edit({31}); });
        EXPECT_EQ(first, "") << c.name;
        EXPECT_EQ(second, "") << c.name;
        // The later edit's links alone, as one edit after the other leaves them.
        std::vector<int64_t> links;
        for (auto& [id] : db().raw<int64_t>(c.links, c.id)) links.push_back(id);
        EXPECT_EQ(links, std::vector<int64_t>{31}) << c.name;
    }
}

// A database written before these names were held unique: two live users,
// roles and tags share a name. The next start keeps every row, renames the
// later ones and ends with the indexes in place.
TEST_P(TakenNames, ADatabaseWithDuplicateNamesStartsAndKeepsEveryRow) {
    const struct {
        const char* table;
        const char* column;
    } held[] = {{"dv_user", "username"}, {"dv_role", "name"}, {"dv_ai_access_token_tag", "name"}};
    for (const auto& h : held) {
        const std::string index = std::string("uniq_") + h.table + "_" + h.column;
        if (kind() == DbKind::MySQL)
            db().exec(std::string("ALTER TABLE ") + h.table + " DROP INDEX " + index + ", DROP COLUMN live_" +
                      h.column);
        else
            db().exec("DROP INDEX " + index);
    }
    auto user = [&](int64_t id, const char* name) {
        sys::User u;
        u.ID = id;
        u.Username = name;
        u.Password = "digest-" + std::to_string(id);
        db().create(u);
    };
    user(10, "alice");
    user(20, "alice");
    for (int64_t id : {10, 20}) {
        sys::Role r;
        r.ID = id;
        r.Name = "ops";
        db().create(r);
    }
    for (auto [id, name] : {std::pair<int64_t, const char*>{10, "VIP"}, {20, "vip"}}) {
        ai::AccessTokenTag t;
        t.ID = id;
        t.Name = name;
        db().create(t);
    }

    reopen();
    migrate<sys::User, sys::Role, ai::AccessTokenTag>();
    EXPECT_EQ(db().getById<sys::User>(10).Username, "alice");
    EXPECT_EQ(db().getById<sys::User>(20).Username, "alice#2");
    EXPECT_EQ(db().getById<sys::User>(20).Password, "digest-20");
    EXPECT_EQ(users.GetByUsername("alice").ID, 10) << "sign-in finds the user it found before";
    EXPECT_EQ(db().getById<sys::Role>(20).Name, "ops#2");
    EXPECT_EQ(db().getById<ai::AccessTokenTag>(20).Name, "vip#2");
    EXPECT_EQ(db().query<sys::User>().count() + db().query<sys::Role>().count() +
                  db().query<ai::AccessTokenTag>().count(),
              6);
    sys::UserAssignSetParams p;
    p.username = "alice#2";
    p.password = "pw";
    EXPECT_EQ(errorOf([&] { users.AssignSet(admin, p); }), "用户名已存在");
    sys::User renamed = db().getById<sys::User>(20);
    renamed.Username = "alice";
    EXPECT_EQ(errorOf([&] { users.Update(renamed); }), "用户名已存在");
}

DV_ALL_DATABASES(TakenNames);

}  // namespace
