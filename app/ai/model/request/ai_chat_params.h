#pragma once
// The administrators' chat test: a gateway API key chosen by its ID, a model
// and a short conversation.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/api/json.h"
#include "core/api/validate.h"
#include "toolkit/snowflake/snowflake.h"

namespace dv::http {
class Context;
}

namespace dv::ai {

struct AIChatMessage {
    std::string Role;
    std::string Content;
};

struct AIChatParams {
    http::Context* Ctx = nullptr;  // set by the handler, never from JSON
    ID TokenID;
    std::string Model;
    std::vector<AIChatMessage> Messages;
    std::optional<double> Temperature;
    int64_t MaxTokens = 0;
};

inline void from_json(const nlohmann::json& j, AIChatMessage& m) {
    api::read(j, "role", m.Role);
    api::read(j, "content", m.Content);
}

inline void from_json(const nlohmann::json& j, AIChatParams& p) {
    if (!j.is_object()) throw nlohmann::json::type_error::create(302, "type must be an object", &j);
    api::read(j, "tokenId", p.TokenID);
    api::read(j, "model", p.Model);
    api::read(j, "messages", p.Messages);
    if (const auto* t = api::findKey(j, "temperature"); t && !t->is_null()) {
        if (!t->is_number()) throw nlohmann::json::type_error::create(302, "type must be a number", t);
        p.Temperature = t->get<double>();
    }
    api::read(j, "maxTokens", p.MaxTokens);
}

// The required fields: tokenId, model, messages.
inline api::Rules validationRules(const AIChatParams& p) {
    nlohmann::json messages = nlohmann::json::array();
    for (size_t i = 0; i < p.Messages.size(); ++i) messages.push_back(i);
    return {{"tokenId", p.TokenID.int64()}, {"model", p.Model}, {"messages", messages}};
}

}  // namespace dv::ai
