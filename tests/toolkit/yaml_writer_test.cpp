// Plain scalars and block sequences of the YAML writer: quoted exactly where
// a YAML 1.1 or 1.2 reader would take the text for something else.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "toolkit/yaml_writer.h"

using dv::toolkit::YamlWriter;

TEST(YamlWriterPlain, QuotesOnlyWhatAReaderWouldMisread) {
    // The flag says whether the writer must change the text; plain output equals the input.
    struct Case {
        std::string value;
        bool quoted;
    };
    const Case cases[] = {
        {"exec", false},
        {"--json", false},
        {"-p", false},
        {"./logs/remote-agent.log", false},
        {".", false},
        {"C:\\work", false},
        {"http://127.0.0.1:8080/api", false},  // ":" without a blank after it
        {"中文", false},
        {"a#b", false},
        {"-", true},  // a sequence entry
        {"", true},
        {"true", true},
        {"Yes", true},  // YAML 1.1 booleans
        {"off", true},
        {"y", true},
        {"null", true},
        {"~", true},
        {"123", true},
        {"0755", true},  // 1.1 octal
        {"1_000", true},
        {"1.5e3", true},
        {"0x1F", true},
        {".5", true},
        {"12:30", true},  // 1.1 sexagesimal
        {"2024-01-02", true},
        {".inf", true},
        {" lead", true},
        {"trail ", true},
        {"a: b", true},
        {"x #y", true},
        {"key:", true},
        {"#c", true},
        {"*ref", true},
        {"&anchor", true},
        {"!tag", true},
        {"'q'", true},
        {"\"q\"", true},
        {"[x]", true},
        {"{x}", true},
        {"|", true},
        {">", true},
        {"@at", true},
        {"`tick", true},
        {"%pct", true},
        {"? q", true},
        {"---", true},
        {"line\nbreak", true},
        {"tab\there", true},
        {"a\u2028b", true},
        {"<<", true},
    };
    for (const auto& c : cases) {
        std::string out = YamlWriter::plainOrQuoted(c.value);
        // The round trip below cannot replace this check: read as a string, a plain 123 would
        // still give "123", although a reader that resolves types would see a number.
        EXPECT_EQ(out != c.value, c.quoted) << "[" << c.value << "] -> " << out;
        YamlWriter w;
        // Writes each value both as a mapping value and as a sequence item, since the text must
        // survive in either place.
        w.scalar("k", c.value).sequence("list", {c.value, "x"});
        YAML::Node doc = YAML::Load(w.str());
        // A separate YAML parser reads the document back, so the quoting and the escapes are not
        // judged by the writer's own rules.
        EXPECT_EQ(doc["k"].as<std::string>(), c.value) << w.str();
        EXPECT_EQ(doc["list"][0].as<std::string>(), c.value) << w.str();
    }
}

TEST(YamlWriterPlain, BlockSequences) {
    YamlWriter w;
    // The calls chain on one writer, and the keys appear in call order.
    w.scalar("name", "agent").sequence("args", {"exec", "-"}).sequence("none", {}).integer("n", 25);
    // An empty sequence is written as [] because a bare "none:" would read as null. The item "-"
    // is quoted, as it would otherwise look like another entry, while the integer stays plain.
    EXPECT_EQ(w.str(), "name: agent\nargs:\n  - exec\n  - \"-\"\nnone: []\nn: 25\n");
    YAML::Node doc = YAML::Load(w.str());
    EXPECT_EQ(doc["args"].as<std::vector<std::string>>(), (std::vector<std::string>{"exec", "-"}));
    EXPECT_EQ(doc["none"].size(), 0u);
    EXPECT_EQ(doc["n"].as<int>(), 25);
}
