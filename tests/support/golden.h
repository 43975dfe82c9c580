#pragma once
// Byte-exact output kept in files beside a test:
//   expectGolden(std::filesystem::path(__FILE__).parent_path() / "golden", "name.json", text);
// DORVEX_UPDATE_GOLDEN=1 rewrites the file instead of comparing.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_util.h"

namespace dv::test {

inline void expectGolden(const std::filesystem::path& dir, const std::string& name, const std::string& actual) {
    auto path = (dir / name).string();
    if (const char* u = std::getenv("DORVEX_UPDATE_GOLDEN"); u && std::string(u) == "1") {
        writeFile(path, actual);
        return;
    }
    ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing; run with DORVEX_UPDATE_GOLDEN=1";
    EXPECT_EQ(actual, readFile(path)) << "golden " << name;
}

// One answer record a row: `data` builds it, `file` (in "golden" beside
// `testSource`, the test's __FILE__) holds its bytes, indented by two.
struct GoldenCase {
    const char* file;
    std::function<nlohmann::ordered_json()> data;
};
inline void expectGoldenCases(const char* testSource, std::initializer_list<GoldenCase> cases) {
    auto dir = std::filesystem::path(testSource).parent_path() / "golden";
    for (const auto& c : cases) expectGolden(dir, c.file, c.data().dump(2) + "\n");
}

}  // namespace dv::test
