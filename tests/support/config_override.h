#pragma once
// A test's changes to the process-wide configuration, undone when the test
// ends. The record to put back is taken when the fixture is built, before
// its SetUp can be skipped, so a skipped or failed test puts back what it
// found, never a null record that a later test would read through.
#include <functional>
#include <memory>

#include "config/config.h"

namespace dv::test {

class ConfigOverride {
public:
    ConfigOverride() : saved_(config::get()) {}
    ~ConfigOverride() { config::publish(saved_); }
    ConfigOverride(const ConfigOverride&) = delete;
    ConfigOverride& operator=(const ConfigOverride&) = delete;

    // Publishes a copy of the record found at the start, changed by `edit`.
    void set(const std::function<void(config::Server&)>& edit) {
        auto next = std::make_shared<config::Server>(*saved_);
        edit(*next);
        config::publish(std::move(next));
    }
    const config::Server& saved() const { return *saved_; }

private:
    std::shared_ptr<const config::Server> saved_;
};

}  // namespace dv::test
