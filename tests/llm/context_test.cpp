#include <gtest/gtest.h>

#include <thread>

#include "llm/context.h"

using namespace std::chrono_literals;
using dv::llm::Context;

TEST(LlmContext, WaitEndsOnCancelOfItselfOrAParent) {
    Context root = Context().withCancel();
    Context child = root.withCancel().withTimeout(60s);
    std::thread t([&] {
        std::this_thread::sleep_for(50ms);
        root.cancel();
    });
    auto start = Context::Clock::now();
    EXPECT_FALSE(child.waitFor(60s));
    EXPECT_LT(Context::Clock::now() - start, 10s);
    t.join();
    EXPECT_FALSE(child.waitFor(60s));  // already cancelled: at once

    EXPECT_TRUE(Context().waitFor(1ms));                 // the whole time passed
    EXPECT_FALSE(Context().withTimeout(1ms).waitFor(60s));  // the deadline ends it
    Context other = Context().withCancel();
    other.cancel();
    EXPECT_TRUE(root.withCancel().done());
    EXPECT_TRUE(Context().withCancel().waitFor(1ms));  // a sibling's cancel is not ours
}
