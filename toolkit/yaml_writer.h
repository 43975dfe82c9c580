#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dv::toolkit {

// Writes block-style YAML maps in the order the keys are added. text()
// writes a double-quoted scalar with escapes, so any string (empty, "*",
// "true", "0123", a key with ": " or "#", control characters) reads back
// unchanged; scalar() and sequence() write a value plain and quote it only
// where a YAML 1.1 or 1.2 reader would take it for something else. Keys
// are written plain and must be simple names.
class YamlWriter {
public:
    // Opens a nested map under `key`; close it with end().
    YamlWriter& begin(std::string_view key);
    YamlWriter& end();
    YamlWriter& text(std::string_view key, std::string_view value);
    YamlWriter& integer(std::string_view key, int64_t value);
    YamlWriter& boolean(std::string_view key, bool value);
    // A text value, plain unless it needs quoting.
    YamlWriter& scalar(std::string_view key, std::string_view value);
    // Comment lines ("# " and each line of `text`) at the current depth,
    // above the key that follows.
    YamlWriter& comment(std::string_view text);
    // A block sequence of text items, one "- item" line each (plain unless
    // they need quoting); an empty list is written "[]".
    YamlWriter& sequence(std::string_view key, const std::vector<std::string>& items);
    const std::string& str() const { return out_; }

    // `value` as a YAML double-quoted scalar.
    static std::string quote(std::string_view value);
    // `value` plain when every YAML reader reads it back as that same text,
    // else quoted.
    static std::string plainOrQuoted(std::string_view value);

private:
    void key(std::string_view k);
    std::string out_;
    int depth_ = 0;
};

}  // namespace dv::toolkit
