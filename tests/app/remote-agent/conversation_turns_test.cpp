// Turns over the real routes: sending, dispatch, output, results, pause,
// resume and cancel, the message stream, on every database.
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "app/apps/remote-agent/service/conversation_service.h"
#include "core/http/shutdown.h"
#include "remote_agent_fixture.h"

namespace dv::test {
namespace {

using json = nlohmann::json;
using namespace remoteagent;

// Drives whole turns through the HTTP routes from two sides: admin calls stand for the web user, a
// FakeAgent for the remote machine, and the outcome is then read from the tables. A send stores a
// user message, an assistant message and one command and makes the agent BUSY. A poll claims the
// command, an acknowledgement confirms it, chunks fill the assistant message, and a result ends
// the turn and frees the agent. An agent must be online and have a conversation before a send, and
// it holds one sent turn at a time. The prompt builder is checked apart from this, by a plain test
// without routes or tables.
class ConversationTurns : public RemoteAgentTest {
protected:
    // An online agent with one conversation; returns the conversation ID.
    std::string conversationFor(const std::string& agentKey) {
        // EXPECT is used here, not ASSERT, because a fatal assertion needs a void function and
        // this one returns the ID. IDs travel as decimal strings in the JSON, hence to_string.
        auto e = admin("conversation/create", {{"agentId", std::to_string(stored(agentKey).ID)}, {"cliType", "CODEX"}});
        EXPECT_TRUE(e.ok()) << e.raw;
        return e.data.value("id", "");
    }
    // The envelope goes back unchecked, so the same helper serves both the sends that must succeed
    // and those that must be refused.
    Envelope send(const std::string& conversation, const std::string& content) {
        return admin("conversation/message/send", {{"conversationId", conversation}, {"content", content}});
    }
    // The action is the last part of the route: "pause", "resume" or "cancel". The ID is that of
    // the assistant message; neither the command nor the user message names a turn here.
    Envelope task(const std::string& action, const std::string& messageId) {
        return admin("conversation/task/" + action, {{"messageId", messageId}});
    }
    // (message status, command status, agent status, agent holds the turn)
    std::tuple<std::string, std::string, std::string, bool> state(const std::string& messageId,
                                                                  const std::string& agentKey) {
        // Reads the three rows directly, so a test sees what was stored and not what a response
        // claimed. The command is found through its assistant message, and the last value is true
        // only while the agent still points at this very message.
        int64_t id = std::stoll(messageId);
        auto m = db().getById<Message>(id);
        auto c = db().query<Command>().whereEq("assistant_message_id", id).first();
        auto a = stored(agentKey);
        return {m.Status, c.Status, a.Status, a.CurrentMessageID == id};
    }
    using State = std::tuple<std::string, std::string, std::string, bool>;
};

// One agent and one conversation carry four turns in a row. Each turn must leave the agent ONLINE
// and the conversation unblocked, or the next send is refused, so the blocks cannot be reordered
// or dropped freely.
TEST_P(ConversationTurns, EveryRowOfTheStateTable) {
    FakeAgent agent = onlineAgent("walker");
    std::string conv = conversationFor("walker");

    // Created, claimed, acknowledged, streamed, completed.
    auto sent = send(conv, "  build it  ");
    ASSERT_TRUE(sent.ok()) << sent.raw;
    std::string m1 = sent.data["assistantMessage"]["id"];
    // A turn takes two places in the conversation, the question first and the reply placeholder
    // right after it. The content was sent as "  build it  " and is stored trimmed.
    EXPECT_EQ(sent.data["userMessage"]["sequence"], 1);
    EXPECT_EQ(sent.data["userMessage"]["content"], "build it");
    EXPECT_EQ(sent.data["assistantMessage"]["sequence"], 2);
    // The agent is taken by the send itself, before it has polled for anything. That is what keeps
    // a second send out.
    EXPECT_EQ(state(m1, "walker"), (State{"PENDING", "PENDING", "BUSY", true}));
    auto d = agent.poll();
    ASSERT_TRUE(d.ok() && d.data.is_object()) << d.raw;
    std::string cmd1 = d.data["commandId"];
    EXPECT_EQ(d.data["assistantMessageId"], m1);
    EXPECT_EQ(d.data["cliType"], "CODEX");
    EXPECT_EQ(d.data["permissionMode"], "FULL_ACCESS");
    EXPECT_EQ(d.data["nextChunkSequence"], 1);
    // The claim alone moves the message to STREAMING; no chunk has arrived yet. The command is
    // only DISPATCHED, which matters below: until the acknowledgement, a pause or cancel takes
    // effect at once.
    EXPECT_EQ(state(m1, "walker"), (State{"STREAMING", "DISPATCHED", "BUSY", true}));
    ASSERT_TRUE(agent.ack(cmd1).ok());
    EXPECT_EQ(agent.ack(cmd1).msg, "会话命令当前无法确认");
    EXPECT_EQ(state(m1, "walker"), (State{"STREAMING", "ACKNOWLEDGED", "BUSY", true}));
    // Chunks may arrive out of order: sequence 3 is stored first, then 1 and 2 (the helper starts
    // at 1 by default). The content is put together by sequence, giving "abc" and not "cab".
    ASSERT_TRUE(agent.chunks(m1, {"c"}, 3).ok());
    ASSERT_TRUE(agent.chunks(m1, {"a", "b"}).ok());
    ASSERT_TRUE(agent.chunks(m1, {"X"}, 2).ok());  // a repeated sequence changes nothing
    EXPECT_EQ(db().getById<Message>(std::stoll(m1)).Content, "abc");
    // Empty content in a successful result does not wipe the reply. Non-empty content replaces the
    // streamed text, as the paused turn below shows.
    ASSERT_TRUE(agent.result(m1, {{"success", true}, {"content", ""}}).ok());
    EXPECT_EQ(state(m1, "walker"), (State{"COMPLETED", "COMPLETED", "ONLINE", false}));
    EXPECT_EQ(db().getById<Message>(std::stoll(m1)).Content, "abc");  // the streamed text stays
    // A repeated result is answered with success but changes nothing, even when it contradicts the
    // first. A late chunk, in contrast, is refused with a message.
    ASSERT_TRUE(agent.result(m1, {{"success", false}, {"errorMessage", "late"}}).ok());
    EXPECT_EQ(state(m1, "walker"), (State{"COMPLETED", "COMPLETED", "ONLINE", false}));
    EXPECT_EQ(agent.chunks(m1, {"late"}, 9).msg, "助手消息已结束流式处理");

    // Paused before the acknowledgement, resumed, paused while running.
    std::string m2 = send(conv, "second").data["assistantMessage"]["id"];
    // The command has not been claimed, so there is no running work to wait for: the turn is
    // PAUSED at once and the agent is released. A second pause two lines on gives the same answer
    // and no error.
    EXPECT_EQ(task("pause", m2).data["status"], "PAUSED");
    EXPECT_EQ(state(m2, "walker"), (State{"PAUSED", "PAUSED", "ONLINE", false}));
    EXPECT_EQ(task("pause", m2).data["status"], "PAUSED");
    // The agent is ONLINE again, yet the conversation stays blocked by its paused turn. The
    // refusal therefore comes from the conversation and not from a busy agent.
    EXPECT_EQ(send(conv, "blocked").msg, "该会话有暂停的任务，请先恢复或删除会话");
    EXPECT_EQ(task("cancel", m2).msg, "已结束的任务不能取消");
    auto resumed = task("resume", m2);
    EXPECT_EQ(resumed.data["status"], "PENDING") << resumed.raw;
    // Resuming puts the turn back exactly where a new send would: both rows PENDING and the agent
    // held again.
    EXPECT_EQ(state(m2, "walker"), (State{"PENDING", "PENDING", "BUSY", true}));
    EXPECT_EQ(task("resume", m2).msg, "仅已暂停的任务可以恢复");
    auto d2 = agent.poll();
    std::string cmd2 = d2.data["commandId"];
    EXPECT_EQ(d2.data["prompt"], db().query<Command>().whereEq("id", std::stoll(cmd2)).first().Payload);
    ASSERT_TRUE(agent.ack(cmd2).ok());
    ASSERT_TRUE(agent.chunks(m2, {"run one"}).ok());
    // Once acknowledged, the work is running on the agent, so a pause is only a request. The turn
    // stays PAUSING and the agent BUSY until a result comes in; the agent can learn of the request
    // by asking for the command's status.
    EXPECT_EQ(task("pause", m2).data["status"], "PAUSING");
    EXPECT_EQ(state(m2, "walker"), (State{"PAUSING", "PAUSE_REQUESTED", "BUSY", true}));
    EXPECT_EQ(agent.status(cmd2).data["status"], "PAUSE_REQUESTED");
    EXPECT_EQ(task("cancel", m2).msg, "任务当前状态不能取消");
    // Uploads close as soon as the pause is requested, though the agent still holds the turn. Text
    // produced after that point can only arrive with the result.
    EXPECT_EQ(agent.chunks(m2, {"more"}, 2).msg, "助手消息已结束流式处理");
    // A success reported while PAUSING ends the turn PAUSED and not COMPLETED. Its content
    // replaces the streamed "run one".
    ASSERT_TRUE(agent.result(m2, {{"success", true}, {"content", "stopped here"}}).ok());
    EXPECT_EQ(state(m2, "walker"), (State{"PAUSED", "PAUSED", "ONLINE", false}));
    EXPECT_EQ(db().getById<Message>(std::stoll(m2)).Content, "stopped here");
    ASSERT_TRUE(task("resume", m2).ok());
    // Resuming discards the chunks of the earlier run. Without that, the new run's chunk 1 would
    // count as a repeated sequence and be ignored. The same command is dispatched again, with
    // numbering back at 1.
    EXPECT_EQ(db().query<MessageChunk>().whereEq("message_id", std::stoll(m2)).count(), 0);
    auto again = agent.poll();
    EXPECT_EQ(again.data["nextChunkSequence"], 1);
    EXPECT_EQ(again.data["commandId"], cmd2);

    // Cancelled before the acknowledgement; the late result only releases.
    EXPECT_EQ(task("cancel", m2).data["status"], "CANCELLED");
    // The command was dispatched a second time but not acknowledged, so the cancel needs no answer
    // from the agent and frees it immediately.
    EXPECT_EQ(state(m2, "walker"), (State{"CANCELLED", "CANCELLED", "ONLINE", false}));
    EXPECT_EQ(db().getById<Message>(std::stoll(m2)).ErrorMessage, "任务已取消");
    EXPECT_EQ(agent.ack(cmd2).msg, "会话命令当前无法确认");
    ASSERT_TRUE(agent.result(m2, {{"success", true}}).ok());
    EXPECT_EQ(state(m2, "walker"), (State{"CANCELLED", "CANCELLED", "ONLINE", false}));

    // Cancelled while running: a success still ends it CANCELLED.
    std::string m3 = send(conv, "third").data["assistantMessage"]["id"];
    std::string cmd3 = agent.poll().data["commandId"];
    ASSERT_TRUE(agent.ack(cmd3).ok());
    EXPECT_EQ(task("pause", m3).data["status"], "PAUSING");  // pause then cancel is refused
    EXPECT_EQ(task("cancel", m3).msg, "任务当前状态不能取消");
    // A result of {"paused": true} with no success field is accepted here because a pause was
    // requested. The fourth turn sends the same body without a request and is refused.
    ASSERT_TRUE(agent.result(m3, {{"paused", true}}).ok());
    ASSERT_TRUE(task("resume", m3).ok());
    cmd3 = agent.poll().data["commandId"];
    ASSERT_TRUE(agent.ack(cmd3).ok());
    EXPECT_EQ(task("cancel", m3).data["status"], "CANCELLING");
    // The two rows differ on purpose while a running turn is being cancelled. The command already
    // reads CANCELLED, which is how the agent finds out, but the message waits in CANCELLING and
    // the agent stays held until its result arrives.
    EXPECT_EQ(state(m3, "walker"), (State{"CANCELLING", "CANCELLED", "BUSY", true}));
    EXPECT_EQ(agent.status(cmd3).data["status"], "CANCELLED");
    ASSERT_TRUE(agent.result(m3, {{"success", true}, {"content", "done anyway"}}).ok());
    EXPECT_EQ(state(m3, "walker"), (State{"CANCELLED", "CANCELLED", "ONLINE", false}));

    // A failure, and a paused result without a pause request.
    std::string m4 = send(conv, "fourth").data["assistantMessage"]["id"];
    std::string cmd4 = agent.poll().data["commandId"];
    EXPECT_EQ(agent.result(m4, {{"paused", true}}).msg, "任务当前未请求暂停");
    EXPECT_EQ(state(m4, "walker"), (State{"STREAMING", "DISPATCHED", "BUSY", true}));
    // A result does not need an acknowledgement first: the command goes from DISPATCHED straight
    // to FAILED, and the agent is freed just as after a success.
    ASSERT_TRUE(agent.result(m4, {{"success", false}, {"errorMessage", "boom"}}).ok());
    EXPECT_EQ(state(m4, "walker"), (State{"FAILED", "FAILED", "ONLINE", false}));
    EXPECT_EQ(task("pause", m4).msg, "已结束的任务不能暂停");
}

// Both conversations belong to one agent, so a turn in the first makes the agent busy for the
// second. Invalid input is tried before any turn exists, so the row count there must be zero.
TEST_P(ConversationTurns, SendRefusalsLeaveNoRow) {
    FakeAgent agent = onlineAgent("sender");
    std::string conv = conversationFor("sender");
    std::string other = conversationFor("sender");
    // 131072 bytes is 128 * 1024, exactly the limit. One more byte, as in big + "y", is refused.
    std::string big(131072, 'x');
    struct Case {
        json body;
        std::string msg;
    };
    // "12345" is a well-formed ID without a row and fails at the lookup, while the JSON number 5
    // fails earlier, in parsing, because IDs must be strings.
    const Case cases[] = {
        {{{"conversationId", "0"}, {"content", "x"}}, "会话 ID 不能为空"},
        {{{"conversationId", conv}, {"content", " \n "}}, "消息内容不能为空"},
        {{{"conversationId", conv}, {"content", big + "y"}}, "消息内容不能超过 128 KB"},
        {{{"conversationId", "12345"}, {"content", "x"}}, "record not found"},
        {{{"conversationId", 5}, {"content", "x"}}, "Remote Agent conversation message参数解析失败"},
    };
    for (const auto& c : cases) EXPECT_EQ(admin("conversation/message/send", c.body).msg, c.msg) << c.body.dump();
    EXPECT_EQ(db().query<Message>().count(), 0);

    auto first = send(conv, "  " + big + "  ");  // the blanks do not count
    ASSERT_TRUE(first.ok()) << first.msg;
    // Read before the refused send and compared after it, since a refusal must not make the
    // conversation look recently used. The two messages and one command counted below are those of
    // the accepted first turn.
    auto lastMessageAt = db().getById<Conversation>(std::stoll(other)).LastMessageAt;
    EXPECT_EQ(send(other, "busy now").msg, "Agent 不在线或正在处理其他消息");
    EXPECT_EQ(db().query<Message>().count(), 2);
    EXPECT_EQ(db().query<Command>().count(), 1);
    EXPECT_EQ(db().getById<Conversation>(std::stoll(other)).LastMessageAt, lastMessageAt);

    // The agent is still busy, yet the answer names the takeover: the control mode is checked
    // before the agent is claimed. The next update leaves that mode in place and gets the CLI type
    // message, so the type is checked earlier still.
    db().query<Conversation>().whereEq("id", std::stoll(other)).update({{"control_mode", "WECHAT"}});
    EXPECT_EQ(send(other, "x").msg, "该会话已由微信 Bot 接管，Web 端已暂停控制");
    db().query<Conversation>().whereEq("id", std::stoll(other)).update({{"cli_type", "GEMINI"}});
    EXPECT_EQ(send(other, "x").msg, "会话 CLI 类型必须是 CODEX 或 CLAUDE");
}

TEST_P(ConversationTurns, TitleAndPromptOfTheFirstTurn) {
    onlineAgent("titler");
    std::string conv = conversationFor("titler");
    // Each character takes three bytes in UTF-8, so this is 50 characters in 150 bytes. The title
    // keeps 40 characters, which is 120 bytes; a cut counted in bytes would give another length or
    // split a character.
    std::string fifty;
    for (int i = 0; i < 50; ++i) fifty += "字";
    // Subscribed after the agent came online and just before the send, so the first event in the
    // queue is the one the send causes.
    auto sub = agents().broker().subscribe();
    auto sent = send(conv, fifty);
    ASSERT_TRUE(sent.ok()) << sent.raw;
    auto c = db().getById<Conversation>(std::stoll(conv));
    EXPECT_EQ(c.Title, fifty.substr(0, 40 * 3));
    EXPECT_EQ(c.LastMessageAt, c.UpdatedAt);
    // The agent's event shows the agent as the turn left it.
    auto ev = sub.queue->tryPop();
    // tryPop does not wait, so the event has to be in the queue by the time the send has answered.
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->previousStatus, "ONLINE");
    EXPECT_EQ(ev->agent.Status, "BUSY");
    EXPECT_EQ(std::to_string(ev->agent.CurrentMessageID), sent.data["assistantMessage"]["id"].get<std::string>());
    EXPECT_EQ(ev->agent.Hostname, stored("titler").Hostname);
    // A title that is no longer the placeholder stays as it is.
    onlineAgent("named");
    std::string named = conversationFor("named");
    db().query<Conversation>().whereEq("id", std::stoll(named)).update({{"title", "Mine"}});
    ASSERT_TRUE(send(named, "hello").ok());
    EXPECT_EQ(db().getById<Conversation>(std::stoll(named)).Title, "Mine");
    // Only the title is shortened. The command's payload carries all 50 characters after the fixed
    // header.
    EXPECT_EQ(db().query<Command>().first().Payload,
              "Continue the following coding-agent conversation in the current persistent workspace. Respond to the "
              "latest user request.\n\nUser:\n" +
                  fifty);
}

// The sizes are chosen so that the budget runs out at one known entry. The builder must stop there
// and must not go on to look for older entries that would still fit.
TEST(ConversationPrompt, HistoryIsTakenNewestFirstWithinTheBudget) {
    const std::string header =
        "Continue the following coding-agent conversation in the current persistent workspace. Respond to the "
        "latest user request.";
    // The arithmetic of this test rests on this length; a reworded header moves the point where
    // history is cut.
    ASSERT_EQ(header.size(), 121u);
    auto msg = [](const char* role, const char* status, std::string content) {
        Message m;
        m.Role = role;
        m.Status = status;
        m.Content = std::move(content);
        return m;
    };
    // Entry sizes count their head: "User:\n" is 6 bytes, "Assistant:\n" 11.
    std::vector<Message> history = {
        msg("USER", "COMPLETED", std::string(500 - 6, 'a')),
        msg("ASSISTANT", "COMPLETED", std::string(50000 - 11, 'b')),
        msg("ASSISTANT", "FAILED", "skipped: not completed"),
        msg("USER", "COMPLETED", std::string(90000 - 6, 'c')),
        msg("ASSISTANT", "COMPLETED", "   "),  // blank: skipped
        msg("ASSISTANT", "COMPLETED", std::string(40000 - 11, 'd')),
    };
    std::string content(131072, 'z');
    std::string prompt = buildConversationPrompt(history, content);
    std::string expected = header + "\n\nUser:\n" + std::string(90000 - 6, 'c') + "\n\nAssistant:\n" +
                           std::string(40000 - 11, 'd') + "\n\nUser:\n" + content;
    // Traced in bytes: header 121, separator 2, "User:\n" 6 and content 131072 make 131201,
    // leaving 130943 of 262144. The 'd' entry takes 40002 with its separator and 'c' takes 90002,
    // leaving 939. The 'b' entry of 50000 does not fit and ends the walk, so 'a' stays out
    // although its 502 would fit. The entries taken are then written oldest first.
    EXPECT_EQ(prompt, expected);
    EXPECT_LE(prompt.size(), 262144u);
    EXPECT_EQ(buildConversationPrompt({}, "hi"), header + "\n\nUser:\nhi");
    // The current message alone may pass the limit; it is never cut.
    std::string huge(300000, 'h');
    EXPECT_EQ(buildConversationPrompt(history, huge), header + "\n\nUser:\n" + huge);
}

// One turn serves all the limits. Each refusal must leave it STREAMING and its content unchanged,
// or the cases after it would fail for the wrong reason.
TEST_P(ConversationTurns, ChunkAndResultLimits) {
    FakeAgent agent = onlineAgent("chunky");
    std::string conv = conversationFor("chunky");
    std::string m = send(conv, "go").data["assistantMessage"]["id"];
    agent.poll();
    struct Case {
        std::vector<std::string> texts;
        int64_t first;
        std::string msg;  // empty: accepted
    };
    // Both accepted rows sit exactly on a limit: 200 chunks in one call, then one chunk of 32768
    // bytes. They follow on from each other, sequences 1 to 200 and then 201, so neither is taken
    // for a repeat.
    const Case cases[] = {
        {std::vector<std::string>(201, "x"), 1, "消息分片数量必须在 1 到 200 之间"},
        {{}, 1, "消息分片数量必须在 1 到 200 之间"},
        {{"x"}, 0, "消息分片无效"},
        {{""}, 1, "消息分片无效"},
        {{std::string(32769, 'x')}, 1, "单个消息分片不能超过 32 KB"},
        {std::vector<std::string>(200, "y"), 1, ""},
        {{std::string(32768, 'w')}, 201, ""},
    };
    for (const auto& c : cases) {
        auto e = agent.chunks(m, c.texts, c.first);
        EXPECT_EQ(e.ok() ? "" : e.msg, c.msg) << c.texts.size() << " from " << c.first;
    }
    EXPECT_EQ(db().getById<Message>(std::stoll(m)).Content.size(), 200u + 32768u);
    // Past 1 MiB as a whole: refused, the content as it was.
    std::vector<std::string> big(31, std::string(32768, 'q'));
    // The batch holds 31 * 32768 = 1015808 bytes, which is below 1048576 by itself. With the 32968
    // bytes already stored it comes to 1048776, so the check has to count the whole message and
    // not just the upload.
    EXPECT_EQ(agent.chunks(m, big, 300).msg, "助手消息不能超过 1 MB");
    EXPECT_EQ(db().getById<Message>(std::stoll(m)).Content.size(), 200u + 32768u);
    EXPECT_EQ(agent.result(m, {{"success", true}, {"content", std::string(1048577, 'r')}}).msg, "助手消息不能超过 1 MB");
    // The length of the error text is checked even when the result reports success. 65537 is one
    // byte over 64 KiB.
    EXPECT_EQ(agent.result(m, {{"success", true}, {"errorMessage", std::string(65537, 'e')}}).msg,
              "消息错误信息不能超过 64 KB");
    EXPECT_EQ(agent.result("0", {{"success", true}}).msg, "消息 ID 不能为空");
    EXPECT_EQ(agent.result(m, {{"success", "yes"}}).msg, "Remote Agent message result参数解析失败");
    EXPECT_EQ(agent.ack("0").msg, "命令 ID 不能为空");
    EXPECT_EQ(parseEnvelope(postJson(port, "/v1/remote-agent/command/acknowledge", "{}", agent.auth())).msg,
              "命令 ID 不能为空");
    // Text that is no number is refused as a bad parameter, while a number without a row gets as
    // far as the lookup.
    EXPECT_EQ(agent.status("abc").msg, "参数commandId解析失败");
    EXPECT_EQ(agent.status("12345").msg, "record not found");
}

// Time is moved by storing into the fixture's clock, so leases run out without any waiting.
TEST_P(ConversationTurns, AnExpiredLeaseIsClaimedAgainAndRegistrationRequeues) {
    FakeAgent agent = onlineAgent("leased");
    std::string conv = conversationFor("leased");
    std::string m = send(conv, "go").data["assistantMessage"]["id"];
    auto first = agent.poll();
    ASSERT_TRUE(agent.chunks(m, {"one", "two"}).ok());
    clock->store(kStart + 31'000);  // past the 30-second lease, not acknowledged
    auto second = agent.poll();
    ASSERT_TRUE(second.data.is_object()) << second.raw;
    EXPECT_EQ(second.data["commandId"], first.data["commandId"]);
    // Two chunks are stored, so the next number is 3: a new claim after a lapsed lease keeps the
    // output and lets the agent carry on. The attempt count rises with each claim.
    EXPECT_EQ(second.data["nextChunkSequence"], 3);
    EXPECT_EQ(db().query<Command>().first().Attempt, 2);
    ASSERT_TRUE(agent.ack(second.data["commandId"]).ok());
    clock->store(kStart + 120'000);
    EXPECT_TRUE(agent.poll().data.is_null());  // acknowledged: never claimed again

    // The agent restarts without the turn: it is queued and dispatched anew.
    ASSERT_EQ(agent.registerAgent().data["status"], "BUSY");
    auto third = agent.poll();
    // Registering again drops the stored chunks, unlike the lapsed lease above, so numbering
    // restarts at 1. The attempt count is not reset and goes on to 3.
    EXPECT_EQ(third.data["nextChunkSequence"], 1);
    EXPECT_EQ(db().query<Command>().first().Attempt, 3);
}

// Several waiting commands for one agent cannot be made by sending, since the first send would
// make it busy. holdTurn supplies the rows and their times are then set by hand.
TEST_P(ConversationTurns, PollsClaimTheOldestCommandFirst) {
    FakeAgent agent = onlineAgent("queued");
    auto a = stored("queued");
    auto newest = holdTurn(a, kMessagePending, kCommandPending);
    auto tiedLater = holdTurn(a, kMessagePending, kCommandPending);
    auto tiedFirst = holdTurn(a, kMessagePending, kCommandPending);
    auto acknowledged = holdTurn(a, kMessageStreaming, kCommandAcknowledged);
    auto deleted = holdTurn(a, kMessagePending, kCommandPending);
    auto setCommand = [&](int64_t id, const std::vector<std::pair<std::string, db::Arg>>& cols) {
        db().query<Command>().whereEq("id", id).update(cols);
    };
    // Inserted first but the newest; of the two created together the lower
    // ID goes first, though it was stored last.
    setCommand(newest.command, {{"created_at", kStart + 300}});
    setCommand(tiedLater.command, {{"created_at", kStart + 200}});
    // This also changes the command's ID to 1, so tiedFirst.command no longer names the row. The
    // loop below therefore expects a literal 1.
    setCommand(tiedFirst.command, {{"created_at", kStart + 200}, {"id", 1}});
    // This command and the deleted one get the earliest time of all. If a poll failed to leave out
    // either kind, it would be handed over first and the order check would catch it.
    setCommand(acknowledged.command, {{"created_at", kStart}});
    setCommand(deleted.command, {{"created_at", kStart}, {"deleted_at", kStart}});

    // The clock is not advanced, so commands claimed in earlier passes are still under lease and
    // do not come back. After these three, nothing is left to claim.
    for (int64_t want : {int64_t{1}, tiedLater.command, newest.command}) {
        auto got = agent.poll();
        ASSERT_TRUE(got.data.is_object()) << got.raw;
        EXPECT_EQ(got.data["commandId"], std::to_string(want));
    }
    EXPECT_TRUE(agent.poll().data.is_null());
}

// The two sends use different conversations, so only the claim on their shared agent can decide
// between them. The loser must leave no command behind.
TEST_P(ConversationTurns, ARaceHasOneWinner) {
    FakeAgent agent = onlineAgent("raced");
    std::string a = conversationFor("raced");
    std::string b = conversationFor("raced");
    Envelope ra, rb;
    std::thread t1([&] { ra = send(a, "from web"); });
    std::thread t2([&] { rb = send(b, "from elsewhere"); });
    t1.join();
    t2.join();
    // The booleans add up as integers: 1 means exactly one success, whichever thread was first.
    EXPECT_EQ(ra.ok() + rb.ok(), 1) << ra.raw << rb.raw;
    EXPECT_EQ((ra.ok() ? rb : ra).msg, "Agent 不在线或正在处理其他消息");
    EXPECT_EQ(db().query<Command>().count(), 1);

    // A copy carries the same credentials, so the server sees two polls from one agent. One gets
    // the command; the other ends its wait of one second with null data.
    FakeAgent twin = agent;
    Envelope pa, pb;
    std::thread p1([&] { pa = agent.poll(1); });
    std::thread p2([&] { pb = twin.poll(1); });
    p1.join();
    p2.join();
    EXPECT_EQ(pa.data.is_object() + pb.data.is_object(), 1) << pa.raw << pb.raw;
    // The attempt count shows that the command was claimed once, and not claimed twice with one
    // answer lost.
    EXPECT_EQ(db().query<Command>().first().Attempt, 1);
}

// PostgreSQL's count of deadlocks in the test's database. Backends report
// theirs when idle, at most once a second, and always as they exit: the
// pool's connections are closed and gone before the count is read.
int64_t postgresDeadlocks(db::Database& d) {
    auto rows = d.raw<int64_t>("SELECT deadlocks FROM pg_stat_database WHERE datname = current_database()");
    return rows.empty() ? 0 : std::get<0>(rows.front());
}

// Each round starts 25 * 4 = 100 threads, four on every turn, and all of them touch the same
// message, command and agent rows. Whatever order they land in, every turn has to end cleanly so
// that the next round can send again.
TEST_P(ConversationTurns, PollPauseCancelAndResultAtOnceNeverDeadlock) {
    constexpr int kAgents = 25, kRounds = 6;
    struct Seat {
        std::string key, conversation, message;
        // A pointer lets all the seats be created first and receive their agents afterwards. The
        // vector is not resized later, so the threads can refer to its elements.
        std::unique_ptr<FakeAgent> agent;
    };
    std::vector<Seat> seats(kAgents);
    for (int i = 0; i < kAgents; ++i) {
        seats[i].key = "crowd-" + std::to_string(i);
        seats[i].agent = std::make_unique<FakeAgent>(onlineAgent(seats[i].key));
        seats[i].conversation = conversationFor(seats[i].key);
    }
    const bool postgres = kind() == DbKind::Postgres;
    // The server's counter is cumulative, so only the difference across the test says anything.
    const int64_t deadlocksBefore = postgres ? postgresDeadlocks(db()) : 0;

    // What each caller may hear, whichever of the four lands first; anything
    // else (a database's deadlock text above all) is a fault.
    const std::set<std::string> refusals = {"已结束的任务不能暂停", "任务当前状态不能暂停", "已结束的任务不能取消",
                                            "任务当前状态不能取消", "任务当前未请求暂停"};
    std::vector<std::string> errors;
    std::mutex mu;
    // Called from all the threads at once. The set of refusals is only read, but the list of
    // errors is written and needs the lock.
    auto note = [&](const Envelope& e) {
        if (e.ok() || refusals.count(e.msg)) return;
        std::lock_guard lock(mu);
        errors.push_back(e.msg.empty() ? e.raw : e.msg);
    };
    for (int round = 0; round < kRounds; ++round) {
        for (auto& s : seats) {
            auto sent = send(s.conversation, "round " + std::to_string(round));
            ASSERT_TRUE(sent.ok()) << sent.raw;
            s.message = sent.data["assistantMessage"]["id"];
        }
        // The count must match the number of threads started below; with fewer, they would all
        // wait forever. A latch works once, so each round makes its own.
        std::latch start(kAgents * 4);
        std::vector<std::thread> callers;
        for (auto& s : seats) {
            auto at = [&](std::function<Envelope()> call) {
                // The call is copied into the thread because its parameter is gone when this
                // lambda returns. The latch and the recorder are taken by reference, since both
                // outlive the join.
                callers.emplace_back([&start, &note, call] {
                    start.arrive_and_wait();
                    note(call());
                });
            };
            at([&] { return s.agent->poll(1); });
            at([&] { return task("pause", s.message); });
            at([&] { return task("cancel", s.message); });
            at([&] { return s.agent->result(s.message, {{"success", true}, {"content", "r"}}); });
        }
        for (auto& t : callers) t.join();
        ASSERT_TRUE(errors.empty()) << "round " << round << ": " << errors.front();
        for (auto& s : seats) {
            // Whatever the order, the turn ends in a row of the state table
            // and its agent is free.
            auto [ms, cs, as, held] = state(s.message, s.key);
            // FAILED is not among the accepted endings because the only result sent reports
            // success. Message and command must also agree, so a half-applied change is caught as
            // well.
            EXPECT_TRUE((ms == "COMPLETED" && cs == "COMPLETED") || (ms == "PAUSED" && cs == "PAUSED") ||
                        (ms == "CANCELLED" && cs == "CANCELLED"))
                << s.key << " " << ms << "/" << cs;
            EXPECT_EQ(as, "ONLINE") << s.key;
            EXPECT_FALSE(held) << s.key;
            if (ms == "PAUSED") {  // it blocks the conversation
                ASSERT_TRUE(admin("conversation/delete", {{"id", s.conversation}}).ok());
                s.conversation = conversationFor(s.key);
            }
        }
    }
    if (!postgres) return;
    reopen();
    // Closed connections take a moment to disappear on the server. The query leaves out its own
    // session, which would otherwise keep the count from reaching zero.
    ASSERT_TRUE(eventually([&] {
        return std::get<0>(db().raw<int64_t>("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = "
                                             "current_database() AND pid <> pg_backend_pid()")
                               .front()) == 0;
    }));
    EXPECT_EQ(postgresDeadlocks(db()), deadlocksBefore);
}

// An upload races the final result over five turns. If the upload wins, the result replaces
// "chunk"; if it loses, it is refused. Both orders must end with "final".
TEST_P(ConversationTurns, ALateUploadNeverReopensAFinishedMessage) {
    FakeAgent agent = onlineAgent("late");
    std::string conv = conversationFor("late");
    for (int round = 0; round < 5; ++round) {
        auto sent = send(conv, "go");
        ASSERT_TRUE(sent.ok()) << sent.raw;
        std::string m = sent.data["assistantMessage"]["id"];
        agent.poll();
        Envelope up, res;
        std::thread t1([&] { up = agent.chunks(m, {"chunk"}); });
        std::thread t2([&] { res = agent.result(m, {{"success", true}, {"content", "final"}}); });
        t1.join();
        t2.join();
        EXPECT_TRUE(res.ok()) << res.raw;
        EXPECT_TRUE(up.ok() || up.msg == "助手消息已结束流式处理") << up.raw;
        auto msg = db().getById<Message>(std::stoll(m));
        EXPECT_EQ(msg.Status, "COMPLETED");
        EXPECT_EQ(msg.Content, "final");
    }
}

TEST_P(ConversationTurns, AReleaseReArmsTheLivenessOfASilentAgent) {
    FakeAgent agent = onlineAgent("ghost");
    std::string conv = conversationFor("ghost");
    std::string m = send(conv, "go").data["assistantMessage"]["id"];
    agent.poll();
    // The agent went silent and timed out while it held the turn.
    agents().StopLivenessTracking();
    // Writes the state a timeout leaves behind: offline and without a token, but still pointing at
    // the turn. The turn was claimed and not acknowledged, so the cancel below finishes at once
    // and releases the agent.
    db().query<Agent>().whereEq("agent_key", "ghost").update({{"status", "OFFLINE"}, {"token_hash", ""}});
    timeout->store(300);
    EXPECT_EQ(task("cancel", m).data["status"], "CANCELLED");
    EXPECT_EQ(stored("ghost").Status, "ONLINE");  // the release itself, as the table says
    // Nothing speaks for this agent any more, so only tracking started again by the release can
    // turn it OFFLINE. Without it, a silent agent would stay ONLINE and keep being offered turns.
    EXPECT_TRUE(eventually([&] { return stored("ghost").Status == "OFFLINE"; }));
}

// A recording function takes the place of the real sender, so each reply can be checked for its
// bot, user and text.
TEST_P(ConversationTurns, ResultsUnderWechatTakeoverReplyThroughTheSender) {
    struct Sent {
        int64_t bot;
        std::string user, text;
    };
    std::vector<Sent> sent;
    std::mutex mu;
    services->conversationService->SetTakeoverSender(
        [&](std::chrono::steady_clock::time_point, int64_t bot, const std::string& user, const std::string& text) {
            std::lock_guard lock(mu);
            sent.push_back({bot, user, text});
        });
    FakeAgent agent = onlineAgent("wechat");
    std::string conv = conversationFor("wechat");
    // The mode goes back to WEB for the send, because a web send is refused under takeover, and
    // then to WECHAT before the result. The reply therefore depends on the mode when the result
    // arrives, not on the mode when the turn began.
    auto turn = [&](const json& result) {
        db().query<Conversation>().whereEq("id", std::stoll(conv)).update({{"control_mode", "WEB"}});
        std::string m = send(conv, "q").data["assistantMessage"]["id"];
        db().query<Conversation>().whereEq("id", std::stoll(conv)).update(
            {{"control_mode", "WECHAT"}, {"wechat_bot_id", 77}, {"wechat_user_id", "wx-user"}});
        agent.poll();
        EXPECT_TRUE(agent.result(m, result).ok());
        return m;
    };
    std::string m = turn({{"success", true}, {"content", "answer"}});
    // The message is already finished, so this result is ignored and sends nothing. The exact
    // count of two below depends on that.
    agent.result(m, {{"success", true}, {"content", "again"}});  // no second reply
    turn({{"success", false}, {"errorMessage", "broke"}});
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].bot, 77);
    EXPECT_EQ(sent[0].user, "wx-user");
    EXPECT_EQ(sent[0].text, "answer");
    EXPECT_EQ(sent[1].text, "Agent 执行失败：broke");
}

// Reads SSE frames of a message stream.
std::vector<std::string> streamFrames(int port, const std::string& body) {
    // Reads until the server ends the response and only then splits it, so a call lasts as long as
    // its stream does.
    Connection conn(port);
    conn.send(formatRequest("POST", "/v1/ai-applications/remote-agent/conversation/message/stream", body,
                            {{"Content-Type", "application/json"}}));
    auto head = conn.readHead();
    std::vector<std::string> frames;
    std::string buffer;
    while (auto chunk = conn.readChunk()) buffer += *chunk;
    // Frames end with a blank line. Text after the last one is dropped, so a frame cut off midway
    // does not show up as a whole one.
    for (size_t at = 0; at < buffer.size();) {
        auto end = buffer.find("\n\n", at);
        if (end == std::string::npos) break;
        frames.push_back(buffer.substr(at, end - at));
        at = end + 2;
    }
    return frames;
}

TEST_P(ConversationTurns, TheMessageStream) {
    FakeAgent agent = onlineAgent("streamer");
    std::string conv = conversationFor("streamer");
    std::string m = send(conv, "go").data["assistantMessage"]["id"];
    agent.poll();
    // Five uploads of 100, starting at 1, 101, 201, 301 and 401, store 500 chunks of one byte
    // each.
    for (int from = 1; from <= 500; from += 100)
        ASSERT_TRUE(agent.chunks(m, std::vector<std::string>(100, "."), from).ok());
    ASSERT_TRUE(agent.result(m, {{"success", true}}).ok());
    auto frames = streamFrames(port, json{{"messageId", m}, {"afterSequence", 0}}.dump());
    // Of the 500 chunks, 200 are sent one by one, followed by a single done frame. That frame
    // carries the whole content of 500 bytes, so a reader who joins late still gets the full text.
    ASSERT_EQ(frames.size(), 201u);
    EXPECT_TRUE(frames[0].starts_with("event: chunk\ndata: ")) << frames[0];
    // 19 is the length of "event: chunk\ndata: " and 18 that of the done prefix, so the rest of
    // each frame is plain JSON.
    EXPECT_EQ(json::parse(frames[199].substr(19))["sequence"], 200);
    ASSERT_TRUE(frames[200].starts_with("event: done\ndata: ")) << frames[200];
    EXPECT_EQ(json::parse(frames[200].substr(18))["content"].get<std::string>().size(), 500u);

    auto none = streamFrames(port, json{{"messageId", "0"}}.dump());
    EXPECT_EQ(none, (std::vector<std::string>{"event: error\ndata: {\"message\":\"消息 ID 不能为空\"}"}));
    auto missing = streamFrames(port, json{{"messageId", "424242"}}.dump());
    EXPECT_EQ(missing, (std::vector<std::string>{"event: error\ndata: {\"message\":\"record not found\"}"}));
    // A body that cannot be parsed fails before the stream opens and gets an ordinary 500 in plain
    // text. A readable body with a bad ID, as above, gets an error event inside the stream.
    auto bad = postJson(port, "/v1/ai-applications/remote-agent/conversation/message/stream", "{oops");
    EXPECT_EQ(bad.status, 500);
    EXPECT_TRUE(bad.header("Content-Type").starts_with("text/plain")) << bad.header("Content-Type");
    EXPECT_EQ(bad.body, "Remote Agent message stream参数解析失败");
}

TEST_P(ConversationTurns, ShutdownEndsOpenPollsAndStreams) {
    FakeAgent agent = onlineAgent("stopper");
    std::string conv = conversationFor("stopper");
    std::string m = send(conv, "go").data["assistantMessage"]["id"];
    agent.poll();  // the turn is streaming: its stream polls on
    // This agent has no turn, so its polls find nothing and stay open for their full wait unless
    // something ends them.
    FakeAgent idle = onlineAgent("idle");
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int i = 0; i < 4; ++i) clients.emplace_back([&] {
        if (idle.poll(25).ok()) ++answered;  // at shutdown: success, no command
    });
    for (int i = 0; i < 4; ++i) clients.emplace_back([&] { streamFrames(port, json{{"messageId", m}}.dump()); });
    // Shutdown must not begin until all eight requests, four polls and four streams, have reached
    // the server; otherwise some would never have been open when it started.
    ASSERT_TRUE(eventually([&] { return server.server->inFlight() >= 8; }));
    auto start = std::chrono::steady_clock::now();
    // The request comes before the stop because it is the signal that ends the waits. The time is
    // taken before the clients are joined, so it covers the server alone.
    dv::shutdown::request();
    server.stop();
    auto took = std::chrono::steady_clock::now() - start;
    for (auto& t : clients) t.join();
    // The shutdown request does not belong to the fixture's server, so it is cleared here; left
    // set, it would carry over into later tests in the same process.
    dv::shutdown::resetForTests();
    EXPECT_LT(took, std::chrono::seconds(10));  // far inside the 25-second polls it cut
    EXPECT_EQ(answered.load(), 4);
}

// Parameterised tests run only when their suite is instantiated. ConversationPrompt is a plain
// test and needs no entry here.
DV_ALL_DATABASES(ConversationTurns);

}  // namespace
}  // namespace dv::test
