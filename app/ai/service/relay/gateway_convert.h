#pragma once
// The relay's two client dialects: OpenAI chat completions and Anthropic
// messages, decoded into the LLM client's generate parameters and encoded
// back from its whole results. Decoding is strict about JSON types (a
// member of the wrong type refuses the whole body) and lenient about
// meaning (unknown members, part types and tool types are passed over).
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "llm/types.h"

namespace dv::ai {

inline constexpr size_t kMaxModelNameBytes = 200;
inline constexpr size_t kMaxChatMessages = 256;
inline constexpr size_t kMaxChatTools = 128;
inline constexpr size_t kMaxContentParts = 256;
inline constexpr size_t kMaxToolNameBytes = 128;

// A decoded chat request: what the endpoint reads of the body itself (the
// trimmed model, the stream switch) and the parameters for the chat model.
struct ChatRequest {
    std::string model;
    bool stream = false;
    llm::GenerateParams params;
    // Typed image parts anywhere in the body (countImageValues), counted
    // from the parse that decoded it.
    int64_t inputImages = 0;
};

// Both throw dv::Error with status 400 and the client's message.
ChatRequest parseOpenAIRequest(std::string_view body);
ChatRequest parseAnthropicRequest(std::string_view body);
// The same from a body already decoded (http::parseJson), so that the relay
// decodes each body once.
ChatRequest parseOpenAIDocument(nlohmann::json doc);
// parseOpenAIRequest read straight from the text, without the tree, for the
// bodies it can vouch for; false, with `out` untouched, for the rest (an
// audio chat, a body refused or that might be read otherwise, as a member
// given twice), which are left to the tree.
bool scanOpenAIRequest(std::string_view body, ChatRequest& out);

// True when some message's content list holds a part of type "input_audio"
// (trimmed, any case). Bodies that do not decode give false.
bool isAudioChatRequest(std::string_view body);
bool isAudioChatDocument(const nlohmann::json& doc);

// The upstream identifier, or prefix + "-" + Unix nanoseconds when it is empty.
std::string responseID(std::string_view upstreamId, std::string_view prefix);

// Finish reason of the LLM client -> OpenAI finish_reason / Anthropic stop_reason.
const char* openAIFinishReason(std::string_view finishReason);
const char* anthropicStopReason(std::string_view finishReason);

// The OpenAI usage object of a call.
nlohmann::json openAIUsage(const llm::Usage& usage);
// The Anthropic usage object of a call.
nlohmann::json anthropicUsage(const llm::Usage& usage);

// "chat.completion" object / Anthropic "message" object of a whole answer.
nlohmann::json buildOpenAIResponse(const std::string& requestedModel, const llm::GenerateResult& result);
nlohmann::json buildAnthropicResponse(const std::string& requestedModel, const llm::GenerateResult& result);
// The text of buildOpenAIResponse as Context::json sends it (compact, members
// in name order), written straight to the string without building the tree.
std::string encodeOpenAIResponse(const std::string& requestedModel, const llm::GenerateResult& result);
// The same for buildAnthropicResponse.
std::string encodeAnthropicResponse(const std::string& requestedModel, const llm::GenerateResult& result);

}  // namespace dv::ai
