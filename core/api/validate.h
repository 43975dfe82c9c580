#pragma once
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The `required` rule over (field name, value) pairs. A record declares its
// rules by an ADL-found `validationRules(const T&)` returning Rules built from
// its own field values, in field order (embedded records first where they
// come first):
//   api::Rules validationRules(const LoginReq& r) {
//       return {{"username", r.username}, {"password", r.password}};
//   }
namespace dv::api {

struct Rule {
    Rule(std::string field, nlohmann::json value, std::string message = {})
        : field(std::move(field)), value(std::move(value)), message(std::move(message)) {}

    std::string field;    // the field's JSON name, as the message shows it
    nlohmann::json value; // its decoded value (an ID as a number, not text)
    std::string message;  // the refusal in place of "{field} 是必填项", when not empty
};
using Rules = std::vector<Rule>;

// Empty text, 0, false, an empty list or map, and null (an absent object)
// fail `required`.
bool isEmptyValue(const nlohmann::json& value);

// The first failing rule's message, "{field} 是必填项" unless the rule names
// its own; nothing when all pass.
std::optional<std::string> validate(const Rules& rules);

}  // namespace dv::api
