/*
 * Pins how model settings are read from text that is either a comma list or a JSON object from
 * requested to upstream names. containsModel and resolveAccountModel answer for a single request
 * and treat broken JSON as no match, whereas parsing, normalizing and listing the gateway models
 * throw, which errorOf captures as a message.
 */
#include <gtest/gtest.h>

#include "app/ai/service/model_list.h"
#include "core/error.h"
#include "test_util.h"

namespace dv::ai {
namespace {

using Names = std::vector<std::string>;

using dv::test::errorOf;

// Names are trimmed and blanks dropped, but order and duplicates stay; uniqueStrings is the one
// that sorts and removes repeats.
TEST(ModelList, SplitModels) {
    EXPECT_EQ(splitModels(" a, ,b ,, a "), (Names{"a", "b", "a"}));
    EXPECT_TRUE(splitModels("").empty());
    // The ideographic space U+3000 counts as blank too.
    EXPECT_TRUE(splitModels(" ,\u3000, ").empty());
    EXPECT_EQ(splitModels("gpt-4o"), (Names{"gpt-4o"}));
}

TEST(ModelList, ContainsModel) {
    struct Case {
        std::string list, model;
        bool allowed;
    };
    // An empty list, "{}" or "*" allows every model, and an empty model name passes. Broken JSON
    // allows nothing, so a damaged setting does not open access.
    const std::vector<Case> cases = {
        {"", "anything", true},
        {"a,b", "", true},
        {"a, *", "zzz", true},
        {" a , b ", " b ", true},
        {"a,b", "A", false},
        {"a,b", "c", false},
        {R"({"gpt-4o":"gpt-4o-2024"})", "gpt-4o", true},
        {R"({"gpt-4o":"gpt-4o-2024"})", "gpt-4", false},
        {R"({"gpt-4o": )", "gpt-4o", false},
        {R"({"*":"*"})", "any", true},
        {"{}", "any", true},
    };
    for (const auto& c : cases) EXPECT_EQ(containsModel(c.list, c.model), c.allowed) << c.list << " / " << c.model;
}

TEST(ModelList, ResolveAccountModel) {
    struct Case {
        std::string mapping, requested, upstream;
        bool resolved;
    };
    // An exact name beats "*", and a "*" target passes the requested name through. Callers must
    // check resolved: broken JSON still returns the requested name, while a miss in a comma list
    // returns an empty one.
    const std::vector<Case> cases = {
        {"a, b", "a", "a", true},
        {"a, b", "c", "", false},
        {R"({"*":"*"})", "whatever", "whatever", true},
        {R"({"*":"m1","x":"m2"})", "x", "m2", true},
        {R"({"*":"m1","x":"m2"})", "y", "m1", true},
        {"", "q", "q", true},
        {"{}", "q", "q", true},
        {"  { \"a\" : \" up \" }  ", "a", "up", true},
        {R"({"a":1})", "a", "a", false},
        {R"({"a":"b"} x)", "a", "a", false},
        {R"(["a"])", R"(["a"])", R"(["a"])", true},  // not an object: read as a comma list
        {"gpt-4o, *", "gpt-4o", "gpt-4o", true},
        {"gpt-4o, *", "other", "other", true},
    };
    for (const auto& c : cases) {
        auto r = resolveAccountModel(c.mapping, c.requested);
        EXPECT_EQ(r.model, c.upstream) << c.mapping << " / " << c.requested;
        EXPECT_EQ(r.resolved, c.resolved) << c.mapping << " / " << c.requested;
    }
}

TEST(ModelList, ParseAndNormalizeMappings) {
    EXPECT_EQ(normalizeAccountModels(" b , a "), R"({"a":"a","b":"b"})");
    EXPECT_EQ(normalizeAccountModels(""), "{}");
    EXPECT_EQ(normalizeAccountModels("gpt-4o, *"), R"({"*":"*","gpt-4o":"gpt-4o"})");
    // The last of two equal keys wins, and keys come out sorted.
    EXPECT_EQ(normalizeAccountModels(R"({ "z" : " 1 ", "a":"x<y>&z", "a":"last" })"), R"({"a":"last","z":"1"})");
    // Angle brackets, the ampersand and U+2028 are written as escapes.
    EXPECT_EQ(normalizeAccountModels(R"({"m":"x<y>&z\u2028."})"), R"({"m":"x\u003cy\u003e\u0026z\u2028."})");
    EXPECT_EQ(errorOf([] { parseAccountModelMappings(R"({"a":""})"); }), "账户模型映射名称不能为空");
    EXPECT_EQ(errorOf([] { parseAccountModelMappings(R"({"a":"  "})"); }), "账户模型映射名称不能为空");
    // A null target counts as an empty name, while a number is a format error.
    EXPECT_EQ(errorOf([] { parseAccountModelMappings(R"({"a":null})"); }), "账户模型映射名称不能为空");
    EXPECT_EQ(errorOf([] { parseAccountModelMappings(R"({" ":"x"})"); }), "账户模型映射名称不能为空");
    EXPECT_EQ(errorOf([] { parseAccountModelMappings(R"({"a":3})"); }), "账户模型映射 JSON 格式错误");
    EXPECT_EQ(errorOf([] { parseAccountModelMappings(R"({"a":"b"}{})"); }), "账户模型映射 JSON 格式错误");
    EXPECT_EQ(errorOf([] { normalizeAccountModels("{oops"); }), "账户模型映射 JSON 格式错误");
}

TEST(ModelList, GatewayModelsAndUniqueStrings) {
    EXPECT_EQ(accountGatewayModels(R"({"z":"1","*":"*","a":"2"})"), (Names{"*", "a", "z"}));
    EXPECT_TRUE(accountGatewayModels("").empty());
    EXPECT_EQ(errorOf([] { accountGatewayModels("{"); }), "账户模型映射 JSON 格式错误");
    EXPECT_EQ(uniqueStrings({" b", "a", "b ", ""}), (Names{"a", "b"}));
    EXPECT_TRUE(uniqueStrings({" ", ""}).empty());
}

}  // namespace
}  // namespace dv::ai
