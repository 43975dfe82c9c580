#pragma once
// Byte-exact outputs kept in files beside the tests. DORVEX_UPDATE_GOLDEN=1
// writes the files from the current output instead of comparing.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "test_util.h"

namespace dv::test {

// `actual` against the file `name` in the folder "golden" beside `testSource`
// (the test's __FILE__).
inline void expectGoldenFile(const char* testSource, const std::string& name, const std::string& actual) {
    auto path = (std::filesystem::path(testSource).parent_path() / "golden" / name).string();
    if (const char* u = std::getenv("DORVEX_UPDATE_GOLDEN"); u && std::string(u) == "1") {
        writeFile(path, actual);
        return;
    }
    ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing; run with DORVEX_UPDATE_GOLDEN=1";
    EXPECT_EQ(actual, readFile(path)) << "golden " << name;
}

}  // namespace dv::test
