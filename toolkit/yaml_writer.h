#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace dv::toolkit {

// Writes block-style YAML maps in the order the keys are added. Every text
// value is a double-quoted scalar with escapes, so any string (empty, "*",
// "true", "0123", a key with ": " or "#", control characters) reads back
// unchanged; keys are written plain and must be simple names.
class YamlWriter {
public:
    // Opens a nested map under `key`; close it with end().
    YamlWriter& begin(std::string_view key);
    YamlWriter& end();
    YamlWriter& text(std::string_view key, std::string_view value);
    YamlWriter& integer(std::string_view key, int64_t value);
    YamlWriter& boolean(std::string_view key, bool value);
    const std::string& str() const { return out_; }

    // `value` as a YAML double-quoted scalar.
    static std::string quote(std::string_view value);

private:
    void key(std::string_view k);
    std::string out_;
    int depth_ = 0;
};

}  // namespace dv::toolkit
