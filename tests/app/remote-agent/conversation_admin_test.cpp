// Conversation administration over the real routes, on every database.
#include "app/apps/remote-agent/service/conversation_service.h"
#include "remote_agent_fixture.h"

namespace dv::test {
namespace {

using json = nlohmann::json;
using namespace remoteagent;

class ConversationAdmin : public RemoteAgentTest {
protected:
    // Returned as text because the create route takes ids as JSON strings; a numeric agentId is
    // refused in the cases below.
    std::string agentId(const std::string& key) { return std::to_string(stored(key).ID); }
};

// Checks first what create fills in or rewrites: a blank title gets the default one, cliType and
// permissionMode are trimmed and put in upper case, and an empty directory becomes ".".
TEST_P(ConversationAdmin, CreateNormalisesAndRefuses) {
    createAgent("convs");
    std::string agent = agentId("convs");
    auto made = admin("conversation/create", {{"agentId", agent}, {"title", "  "}, {"cliType", " codex "},
                                              {"permissionMode", " auto_edit "}, {"workingDirectory", ""}});
    ASSERT_TRUE(made.ok()) << made.raw;
    EXPECT_EQ(made.data["title"], "新会话");
    EXPECT_EQ(made.data["cliType"], "CODEX");
    EXPECT_EQ(made.data["permissionMode"], "AUTO_EDIT");
    EXPECT_EQ(made.data["workingDirectory"], ".");
    EXPECT_EQ(made.data["status"], "ACTIVE");
    EXPECT_EQ(made.data["controlMode"], "WEB");
    // Nothing has been said yet, so the time of the last message starts as the time of creation.
    EXPECT_EQ(made.data["lastMessageAt"], kStart);
    // For a conversation under WEB control these members are left out altogether, not sent as null
    // or zero.
    for (const char* hidden : {"wechatBotId", "wechatUserId", "wechatTakeoverAt"})
        EXPECT_FALSE(made.data.contains(hidden)) << hidden;

    // 500 characters take 1500 bytes in UTF-8 and are still accepted, so the limit counts
    // characters; one more "x" makes 501 and is refused.
    std::string wide;
    for (int i = 0; i < 500; ++i) wide += "目";
    struct Case {
        json patch;
        std::string msg;  // empty: accepted
    };
    // Two dots are refused only as a whole path segment: "a/..b" and "..." pass, "a/../b" does
    // not. A backslash separates segments just as a slash does. The string with a NUL is given its
    // length, 3, since otherwise it would end after "a". An agentId of 5 fails at parsing, before
    // the checks that answer for "0" or an unknown id.
    const Case cases[] = {
        {{{"workingDirectory", "src\\app"}}, ""},
        {{{"workingDirectory", "a/..b"}}, ""},
        {{{"workingDirectory", "..."}}, ""},
        {{{"workingDirectory", wide}}, ""},
        {{{"workingDirectory", wide + "x"}}, "工作目录不能超过 500 个字符"},
        {{{"workingDirectory", std::string("a\0b", 3)}}, "工作目录包含无效字符"},
        {{{"workingDirectory", "C:\\work"}}, "工作目录必须是相对于 workspace-root 的路径"},
        {{{"workingDirectory", "/tmp"}}, "工作目录必须是相对于 workspace-root 的路径"},
        {{{"workingDirectory", "\\\\x"}}, "工作目录必须是相对于 workspace-root 的路径"},
        {{{"workingDirectory", "a/../b"}}, "工作目录不能越出 workspace-root"},
        {{{"workingDirectory", "a\\..\\b"}}, "工作目录不能越出 workspace-root"},
        {{{"workingDirectory", ".."}}, "工作目录不能越出 workspace-root"},
        {{{"cliType", "gemini"}}, "CLI 类型必须是 CODEX 或 CLAUDE"},
        {{{"permissionMode", "AUTO-EDIT"}}, "权限模式必须是 AUTO_EDIT 或 FULL_ACCESS"},
        {{{"title", std::string(201, 't')}}, "标题不能超过 200 个字符"},
        {{{"agentId", "0"}}, "Agent ID 不能为空"},
        {{{"agentId", "987654321"}}, "record not found"},
        {{{"agentId", 5}}, "Remote Agent conversation create参数解析失败"},
    };
    // Refused requests must leave no row behind, so the total may grow only by the accepted cases,
    // which are the first four.
    int64_t before = db().query<Conversation>().count();
    int accepted = 0;
    for (const auto& c : cases) {
        // A valid request without title or permissionMode, so both may be left out. The patch then
        // adds or replaces one member, which ties each refusal to that member.
        json body = {{"agentId", agent}, {"cliType", "CLAUDE"}};
        for (auto& [k, v] : c.patch.items()) body[k] = v;
        auto e = admin("conversation/create", body);
        if (c.msg.empty()) {
            EXPECT_TRUE(e.ok()) << body.dump() << e.raw;
            // An accepted directory comes back exactly as sent; "src\app" keeps its backslash.
            if (e.ok()) EXPECT_EQ(e.data["workingDirectory"], body["workingDirectory"]);
            ++accepted;
        } else {
            EXPECT_EQ(e.msg, c.msg) << body.dump();
        }
    }
    EXPECT_EQ(db().query<Conversation>().count(), before + accepted);
}

TEST_P(ConversationAdmin, PinRenameListAndGet) {
    createAgent("lister");
    std::string agent = agentId("lister");
    auto make = [&](const std::string& title) {
        auto e = admin("conversation/create", {{"agentId", agent}, {"title", title}, {"cliType", "CODEX"}});
        EXPECT_TRUE(e.ok()) << e.raw;
        return e.data["id"].get<std::string>();
    };
    // Each conversation is created at its own time, so the order of the page does not hang on
    // equal stamps.
    clock->store(kStart + 1);
    std::string a = make("a");
    clock->store(kStart + 2);
    std::string b = make("b");
    clock->store(kStart + 3);
    std::string c = make("c");

    clock->store(kStart + 10);
    auto pinned = admin("conversation/pin", {{"id", a}, {"pinned", true}});
    EXPECT_EQ(pinned.data["pinnedAt"], kStart + 10);
    // The clock moves on before the second pin; without that, a rewritten stamp would equal the
    // old one and go unnoticed.
    clock->store(kStart + 20);
    auto again = admin("conversation/pin", {{"id", a}, {"pinned", true}});
    EXPECT_EQ(again.data["pinnedAt"], kStart + 10);  // nothing written
    EXPECT_EQ(again.data["updatedAt"], kStart + 10);
    admin("conversation/pin", {{"id", b}, {"pinned", true}});
    auto page = admin("conversation/page", {{"agentId", agent}, {"pageSize", 100}});
    ASSERT_TRUE(page.ok()) << page.raw;
    std::vector<std::string> order;
    for (const auto& r : page.data["records"]) order.push_back(r["id"]);
    // Pinned conversations come before the others: c is the newest, created at +3, yet stands
    // last. Of the pinned ones b, pinned at +20, comes before a, pinned at +10.
    EXPECT_EQ(order, (std::vector<std::string>{b, a, c}));
    auto unpinned = admin("conversation/pin", {{"id", b}, {"pinned", false}});
    // The default of 0 lets the check pass whether pinnedAt is left out or sent as zero.
    EXPECT_EQ(unpinned.data.value("pinnedAt", 0), 0);
    EXPECT_EQ(admin("conversation/page", json::object()).msg, "Agent ID 不能为空");

    // Unlike create, which replaces a blank title with the default one, rename refuses it.
    EXPECT_EQ(admin("conversation/rename", {{"id", c}, {"title", "  "}}).msg, "会话标题不能为空");
    EXPECT_EQ(admin("conversation/rename", {{"id", c}, {"title", std::string(201, 'x')}}).msg, "标题不能超过 200 个字符");
    EXPECT_EQ(admin("conversation/rename", {{"id", "0"}, {"title", "x"}}).msg, "会话 ID 不能为空");
    auto renamed = admin("conversation/rename", {{"id", c}, {"title", " renamed "}});
    EXPECT_EQ(renamed.data["title"], "renamed");

    auto detail = adminGet("conversation/get?id=" + c);
    ASSERT_TRUE(detail.ok()) << detail.raw;
    EXPECT_EQ(detail.data["conversation"]["title"], "renamed");
    // A conversation without messages gives an empty array, not null or a missing member.
    EXPECT_EQ(detail.data["messages"], json::array());
    // A missing id fails while the parameter is parsed; a zero id parses and is then refused by
    // the check on its value.
    EXPECT_EQ(adminGet("conversation/get").msg, "参数ID解析失败");
    EXPECT_EQ(adminGet("conversation/get?id=0").msg, "会话 ID 不能为空");
}

// Walks one turn through the states that block deletion. At first the agent is still tied to the
// turn; then it is freed in the database, which leaves the command as the only obstacle.
TEST_P(ConversationAdmin, DeleteWaitsForTheAgentAndRemovesEverything) {
    onlineAgent("deleter");
    auto agent = stored("deleter");
    auto turn = holdTurn(agent, "PENDING", "PENDING");
    std::string id = std::to_string(turn.conversation);
    EXPECT_EQ(admin("conversation/delete", {{"id", id}}).msg, "Agent 正在响应时不能删除会话");
    // A command under way blocks it even once the agent is free.
    db().query<Agent>().whereEq("id", agent.ID).update({{"current_message_id", 0}, {"status", "ONLINE"}});
    // With the agent freed by the update above, the second refusal can only come from the command,
    // which still counts as under way when ACKNOWLEDGED.
    db().query<Command>().whereEq("id", turn.command).update({{"status", "ACKNOWLEDGED"}});
    EXPECT_EQ(admin("conversation/delete", {{"id", id}}).msg, "Agent 正在响应时不能删除会话");
    // The refused deletions must not have removed any part of the turn, and the chunk is still
    // there.
    EXPECT_EQ(db().query<MessageChunk>().count(), 1);

    // A PAUSED command no longer blocks, so the conversation can go although its turn was never
    // completed.
    db().query<Command>().whereEq("id", turn.command).update({{"status", "PAUSED"}});
    auto del = admin("conversation/delete", {{"id", id}});
    ASSERT_TRUE(del.ok()) << del.raw;
    // These counts have no filter, so they reach zero only if the held turn is all that the tables
    // contained.
    EXPECT_EQ(db().query<Conversation>().unscoped().count(), 0);
    EXPECT_EQ(db().query<Message>().unscoped().count(), 0);
    EXPECT_EQ(db().query<MessageChunk>().unscoped().count(), 0);
    EXPECT_EQ(db().query<Command>().unscoped().count(), 0);
    EXPECT_EQ(admin("conversation/delete", {{"id", id}}).msg, "record not found");
    EXPECT_EQ(admin("conversation/delete", {{"id", "0"}}).msg, "会话 ID 不能为空");
}

// Works on a Conversation built in memory, with no route or database. The function returns
// normally when the settings pass and throws with the message when they do not.
TEST(ConversationExecution, StoredSettingsAreChecked) {
    struct Case {
        const char* cli;
        const char* dir;
        const char* mode;
        const char* msg;  // null: passes
    };
    // The CLI type is compared after trimming and without regard to case, so " claude " passes,
    // and an empty permission mode passes too. The mode is otherwise matched exactly: "auto_edit"
    // is refused here, although the create route accepts it because it converts the value before
    // storing it.
    const Case cases[] = {
        {"CODEX", ".", "FULL_ACCESS", nullptr},
        {" claude ", "src", "", nullptr},
        {"GEMINI", ".", "FULL_ACCESS", "会话 CLI 类型必须是 CODEX 或 CLAUDE"},
        {"CODEX", "  ", "FULL_ACCESS", "会话工作目录不能为空"},
        {"CODEX", ".", "auto_edit", "会话权限模式必须是 AUTO_EDIT 或 FULL_ACCESS"},
        {"CODEX", ".", "OTHER", "会话权限模式必须是 AUTO_EDIT 或 FULL_ACCESS"},
    };
    for (const auto& c : cases) {
        Conversation conv;
        conv.CLIType = c.cli;
        conv.WorkingDirectory = c.dir;
        conv.PermissionMode = c.mode;
        try {
            validateConversationExecution(conv);
            // Reached only when nothing was thrown, so a case that expects a message fails here.
            EXPECT_EQ(c.msg, nullptr) << c.cli << c.dir << c.mode;
        } catch (const std::exception& e) {
            // Stops the whole test on an unexpected exception, before the null pointer is compared
            // as text; the remaining cases are then not run.
            ASSERT_NE(c.msg, nullptr) << e.what();
            EXPECT_STREQ(e.what(), c.msg);
        }
    }
}

// A TEST_P suite runs nothing until it is instantiated, so the tests of this class depend on this
// line.
DV_ALL_DATABASES(ConversationAdmin);

}  // namespace
}  // namespace dv::test
