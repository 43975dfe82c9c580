// The key index while one of its reads is under way: a read held between
// its queries and taking their rows, while look-ups and key changes arrive,
// on both the I/O path (findHeld) and the worker path (find).
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "keys_support.h"
#include "support/eventually.h"
#include "support/gate.h"

namespace {

using namespace dv;
using namespace dv::test;

class KeysIndexReads : public KeysDbTest {
protected:
    void SetUp() override {
        KeysDbTest::SetUp();
        if (IsSkipped()) return;
        index->setReadHook([this] {
            ++reads;
            if (failing) throw std::runtime_error("database away");
            if (holding.exchange(false)) {
                ++held;
                gate->wait();
            }
        });
    }
    // The next read waits at the hook until `gate` is released.
    void holdNextRead() {
        gate = std::make_unique<Gate>();
        held = 0;
        holding = true;
    }
    int64_t found(const std::string& text) {
        auto row = index->find(db(), *vault, text);
        return row ? row->ID : 0;
    }
    // The I/O path's answer: -1 when it hands the look-up to the worker path.
    int64_t foundHeld(const std::string& text) {
        std::optional<ai::AccessToken> row;
        if (!index->findHeld(db(), *vault, text, row)) return -1;
        return row ? row->ID : 0;
    }

    std::unique_ptr<Gate> gate;
    std::atomic<bool> holding{false}, failing{false};
    std::atomic<int> held{0}, reads{0};
};

TEST_P(KeysIndexReads, ALookUpDuringAReadThatBeganAfterTheChangeAnswersWithTheChange) {
    const std::string old = "sk-old";
    const int64_t oldId = addKey(old);
    ASSERT_EQ(found(old), oldId);
    struct Case {
        const char* name;
        std::function<std::string()> change;  // the text that must now be found
    } cases[] = {
        {"created", [&] {
             addKey("sk-created");
             index->clear();  // as the key service does after its commit
             return std::string("sk-created");
         }},
        {"reset", [&] { return service->ResetToken({oldId}).token; }},
    };
    for (const auto& c : cases) {
        const std::string text = c.change();
        holdNextRead();
        std::atomic<int64_t> workerFound{-2};
        std::thread worker([&] { workerFound = found(text); });
        ASSERT_TRUE(eventually([&] { return held == 1; })) << c.name;
        // The read under way has not taken its rows: nobody answers from the map yet.
        EXPECT_EQ(foundHeld(text), -1) << c.name;
        std::atomic<int64_t> secondFound{-2};
        std::thread second([&] { secondFound = found(text); });
        gate->release();
        worker.join();
        second.join();
        EXPECT_EQ(workerFound.load(), secondFound.load()) << c.name;
        EXPECT_GT(workerFound.load(), 0) << c.name;
        EXPECT_EQ(foundHeld(text), workerFound.load()) << c.name;
    }
    EXPECT_EQ(found(old), 0);
}

TEST_P(KeysIndexReads, AReadThatBeganBeforeARevocationNeverAnswersForIt) {
    const int64_t kept = addKey("sk-kept"), disabled = addKey("sk-disabled"), deleted = addKey("sk-deleted");
    ASSERT_EQ(found("sk-kept"), kept);
    // The periodic read has read its rows when the keys are revoked here.
    holdNextRead();
    std::thread poll([&] { index->poll(db(), *vault); });
    ASSERT_TRUE(eventually([&] { return held == 1; }));
    service->ChangeStatus({disabled, 2});
    service->Delete({deleted});
    const int64_t created = addKey("sk-created");
    index->clear();
    // Handed to the worker path or refused, never admitted.
    EXPECT_LE(foundHeld("sk-disabled"), 0);
    EXPECT_LE(foundHeld("sk-deleted"), 0);
    gate->release();
    poll.join();
    // What it read is older than the changes: it neither answers for them
    // nor puts the revoked keys back, even when no read succeeds after it.
    failing = true;
    for (const char* text : {"sk-disabled", "sk-deleted"}) {
        EXPECT_LE(foundHeld(text), 0) << text;
        EXPECT_EQ(found(text), 0) << text;
        EXPECT_EQ(foundHeld(text), 0) << text;
    }
    // The keys held go on while reads fail, on both paths; a key never read
    // is not known yet.
    EXPECT_EQ(found("sk-kept"), kept);
    EXPECT_EQ(foundHeld("sk-kept"), kept);
    EXPECT_EQ(found("sk-created"), 0);
    // One failed read serves every look-up of the changes it was for.
    const int readsWhileAway = reads;
    for (int i = 0; i < 20; ++i) EXPECT_EQ(found("sk-kept"), kept);
    EXPECT_EQ(reads.load(), readsWhileAway);
    // Back: the next read that succeeds brings what was missed.
    failing = false;
    index->poll(db(), *vault);
    EXPECT_EQ(foundHeld("sk-created"), created);
    EXPECT_EQ(foundHeld("sk-disabled"), 0);
}

TEST_P(KeysIndexReads, AChangeThatFailedWhileTheDatabaseIsAwayLeavesTheKeyAnswering) {
    const int64_t id = addKey("sk-held");
    ASSERT_EQ(found("sk-held"), id);
    // The change did not commit; it answered an error and cleared the index.
    failing = true;
    index->clear();
    EXPECT_EQ(foundHeld("sk-held"), -1);
    EXPECT_EQ(found("sk-held"), id);
    EXPECT_EQ(foundHeld("sk-held"), id);
}

DV_ALL_DATABASES(KeysIndexReads);

}  // namespace
