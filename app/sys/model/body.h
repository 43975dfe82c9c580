#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace dv::sys {

// Reads a JSON request body the way the request parsers do: keys match the
// JSON names without regard to letter case, unknown keys are ignored, absent
// keys leave zero values, IDs are quoted decimal strings. Every getter throws
// BodyError on a value of the wrong type.
struct BodyError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Body {
public:
    // Throws BodyError when the text is not a JSON object.
    explicit Body(std::string_view text);
    explicit Body(nlohmann::json object) : j_(std::move(object)) {}

    bool has(std::string_view name) const { return find(name) != nullptr; }
    std::string text(std::string_view name) const;
    int64_t id(std::string_view name) const;
    int64_t integer(std::string_view name) const;
    // Unsigned number; negative values are refused.
    int64_t unsignedInt(std::string_view name) const;
    // Unsigned number carried inside a JSON string, e.g. "2".
    int64_t quotedUnsigned(std::string_view name) const;
    bool boolean(std::string_view name) const;
    std::vector<int64_t> ids(std::string_view name) const;
    // True when the key is present with a non-null list (an empty list counts).
    bool hasList(std::string_view name) const;

private:
    const nlohmann::json* find(std::string_view name) const;
    nlohmann::json j_;
};

// Failure text of the `required` rule.
std::string requiredMessage(std::string_view field);

}  // namespace dv::sys
