/*
 * Checks that a published config record is what later reads return, then restores the previous
 * one.
 */
#include <gtest/gtest.h>

#include "config/config.h"

TEST(ConfigSnapshot, PublishReplacesWholeRecord) {
    auto before = dv::config::get();
    auto next = std::make_shared<dv::config::Server>();
    next->system.port = 8080;
    dv::config::publish(next);
    EXPECT_EQ(dv::config::get()->system.port, 8080);
    dv::config::publish(before);
}
