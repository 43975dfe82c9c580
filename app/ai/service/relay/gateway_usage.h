#pragma once
// Usage and image counts read from request and answer bodies, and the
// byte-bounded text of stored error messages.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/ai/service/pricing.h"

namespace dv::ai {

// The nine billing counts of an OpenAI-style answer (Chat Completions or
// Responses names), not yet normalised; all 0 when the body is not JSON.
BillingUsage parseUsage(std::string_view body);
// The same from a body already decoded (http::parseJson).
BillingUsage parseUsageDocument(const nlohmann::json& doc);
// Parts typed "image", "image_url", "input_image" or "output_image", at
// any depth.
int64_t countImageValues(const nlohmann::json& value);
int64_t countRequestImages(std::string_view body);
// Elements of `data` with a url or b64_json; else the typed image parts.
int64_t countResponseImages(std::string_view body);
int64_t countResponseImagesOfDocument(const nlohmann::json& doc);
// Valid UTF-8 of at most `maxBytes` bytes; invalid runs become U+FFFD and a
// cut never splits a character.
std::string truncateUTF8(std::string_view text, int64_t maxBytes);

}  // namespace dv::ai
