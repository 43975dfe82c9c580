#pragma once
// The administrators' chat test: a conversation sent with a chosen gateway
// API key, admitted, routed, charged and logged as a public chat call.
#include <string>

#include <nlohmann/json.hpp>

#include "app/ai/model/request/ai_chat_params.h"

namespace dv::ai {

inline constexpr size_t kChatTestMaxMessages = 64;
inline constexpr size_t kChatTestMaxContentBytes = 1048576;       // 1 MiB
inline constexpr size_t kChatTestMaxTotalBytes = 4194304;         // 4 MiB
inline constexpr int64_t kChatTestMaxTokens = 32768;

// Throws dv::Error with the first limit that fails.
void validateAIChatParams(const AIChatParams* params);

// The OpenAI chat-completions request the test stands for.
std::string encodeAIChatRequest(const AIChatParams& params);

}  // namespace dv::ai
