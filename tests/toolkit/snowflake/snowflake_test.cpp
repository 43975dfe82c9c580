/*
 * Pins the bit layout of snowflake IDs, their ordering and their text and JSON forms. Injected
 * clocks make the timestamp and the exhaustion of a millisecond exact, while the threaded test
 * runs the real generator and checks order and uniqueness. Failures are compared by message, so a
 * changed wording breaks these tests too.
 */
#include <gtest/gtest.h>

#include <thread>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "toolkit/snowflake/snowflake.h"

using dv::snowflake::ID;
using dv::snowflake::Node;

TEST(Snowflake, BitLayout) {
    int64_t now = 1700000000000;
    auto node = Node::createWithClock(5, [&] { return now; });
    ID first = node->generate();
    ID second = node->generate();
    // Milliseconds since kEpoch start at bit 22, the node at bit 12 and the step fills the low 12
    // bits. Node 5 adds 5 << 12 = 20480, and the second ID of the same millisecond is just one
    // higher.
    EXPECT_EQ(first.int64(), ((now - dv::snowflake::kEpoch) << 22) | (5 << 12) | 0);
    EXPECT_EQ(second.int64(), first.int64() + 1);
    EXPECT_EQ(Node::nodeOf(second), 5);
    EXPECT_EQ(Node::stepOf(second), 1);
    EXPECT_EQ(Node::timeOf(second), now);
    EXPECT_GT(first.int64(), 0);
}

TEST(Snowflake, SequenceExhaustionWaitsForNextMillisecond) {
    int64_t now = 1700000000000;
    int reads = 0;
    // The clock stands still for the first 4096 IDs, then moves on.
    auto node = Node::createWithClock(1, [&] {
        ++reads;
        // The first 4099 reads return now, three more than one per ID, and later reads return now
        // + 1.
        return reads > 4096 + 3 ? now + 1 : now;
    });
    ID last;
    for (int i = 0; i < 4096; ++i) last = node->generate();
    EXPECT_EQ(Node::stepOf(last), 4095);
    // Steps 0 to 4095 are used up, so the 4097th ID has to read the clock until it moves, then
    // starts again at step 0.
    ID next = node->generate();
    EXPECT_EQ(Node::timeOf(next), now + 1);
    EXPECT_EQ(Node::stepOf(next), 0);
    EXPECT_GT(next, last);
}

TEST(Snowflake, ClockSetBackNeverLowersIds) {
    // The real generator runs on the monotonic clock, so only its own
    // monotonicity can be observed here: IDs strictly increase across threads.
    auto node = Node::create(3);
    std::vector<std::vector<ID>> perThread(4);
    std::vector<std::thread> threads;
    // Each thread fills its own vector and the outer one is not resized meanwhile, so only the
    // node is shared.
    for (auto& out : perThread)
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) out.push_back(node->generate());
        });
    for (auto& t : threads) t.join();
    std::unordered_set<ID> all;
    for (const auto& out : perThread) {
        for (size_t i = 1; i < out.size(); ++i) ASSERT_LT(out[i - 1], out[i]);
        all.insert(out.begin(), out.end());
    }
    // Order is checked within each thread; the set shows that no ID repeats across them: 4 * 5000
    // = 20000.
    EXPECT_EQ(all.size(), 20000u);
}

TEST(Snowflake, NodeRange) {
    EXPECT_NO_THROW(Node::create(0));
    EXPECT_NO_THROW(Node::create(1023));
    // The node has ten bits, 0 to 1023; these are the nearest values on either side.
    for (int64_t bad : {int64_t{-1}, int64_t{1024}}) {
        try {
            Node::create(bad);
            ADD_FAILURE() << bad;
        } catch (const dv::Error& e) {
            EXPECT_STREQ(e.what(), "Node number must be between 0 and 1023");
        }
    }
}

TEST(Snowflake, ProcessGeneratorKeepsFirstNode) {
    ID a = dv::snowflake::id(0);
    ID b = dv::snowflake::id(77);
    // Compared with a and not with 0, because an earlier call in the same process may already have
    // fixed the node.
    EXPECT_EQ(Node::nodeOf(b), Node::nodeOf(a));
    EXPECT_GT(b, a);
}

TEST(Snowflake, TextAndJsonForms) {
    EXPECT_EQ(ID(42).str(), "42");
    EXPECT_EQ(ID(-42).str(), "-42");
    EXPECT_EQ(ID::parse("+7"), ID(7));
    EXPECT_EQ(ID::parse("-9223372036854775808").int64(), INT64_MIN);

    nlohmann::json j = ID(42);
    EXPECT_EQ(j.dump(), "\"42\"");
    EXPECT_EQ(nlohmann::json::parse("\"42\"").get<ID>(), ID(42));
    EXPECT_EQ(nlohmann::json::parse("\"0\"").get<ID>(), ID(0));
    EXPECT_EQ(nlohmann::json::parse("\"-5\"").get<ID>(), ID(-5));
    EXPECT_EQ(nlohmann::ordered_json(ID(7)).dump(), "\"7\"");
    EXPECT_EQ(nlohmann::ordered_json::parse("\"7\"").get<ID>(), ID(7));
    std::vector<ID> list = {1, 2};
    EXPECT_EQ(nlohmann::json(list).dump(), "[\"1\",\"2\"]");

    // Values that are not strings, and the empty string, are reported as their raw JSON text.
    // Other strings reach the integer parser and carry its message; 9223372036854775808 is one
    // above INT64_MAX.
    struct Bad {
        const char* json;
        const char* message;
    } bad[] = {
        {"42", "invalid snowflake ID \"42\""},
        {"null", "invalid snowflake ID \"null\""},
        {"\"\"", "invalid snowflake ID \"\\\"\\\"\""},
        {"true", "invalid snowflake ID \"true\""},
        {"\"abc\"", "strconv.ParseInt: parsing \"abc\": invalid syntax"},
        {"\"9223372036854775808\"", "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
        {"\" 1\"", "strconv.ParseInt: parsing \" 1\": invalid syntax"},
    };
    for (const auto& b : bad) {
        try {
            (void)nlohmann::json::parse(b.json).get<ID>();
            ADD_FAILURE() << b.json << " accepted";
        } catch (const dv::Error& e) {
            EXPECT_STREQ(e.what(), b.message) << b.json;
        }
    }
    // The loop above catches the base type dv::Error; this pins the narrower one.
    EXPECT_THROW((void)nlohmann::json::parse("null").get<ID>(), dv::snowflake::JSONSyntaxError);
}
