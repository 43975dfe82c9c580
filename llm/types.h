#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace dv::llm {

enum class ProviderKind { OpenAI, XAI, Gemini, Anthropic, OpenAICompatible };

enum class Role { User, Assistant, Tool };

// One piece of a message. Which members count depends on `type`.
struct ContentPart {
    enum class Type { Text, Image, ToolCall, ToolResult };
    Type type = Type::Text;
    std::string text;        // Text
    std::string url;         // Image: web address or data URL
    std::string detail;      // Image (OpenAI "detail")
    std::string mediaType;   // Image, when known
    std::string toolCallId;  // ToolCall, ToolResult
    std::string toolName;    // ToolCall, ToolResult (may be empty on a result)
    std::string input;       // ToolCall: JSON text
    std::string output;      // ToolResult: text

    static ContentPart textPart(std::string t) {
        ContentPart p;
        p.text = std::move(t);
        return p;
    }
    static ContentPart imagePart(std::string url, std::string detail = {}, std::string mediaType = {}) {
        ContentPart p;
        p.type = Type::Image;
        p.url = std::move(url);
        p.detail = std::move(detail);
        p.mediaType = std::move(mediaType);
        return p;
    }
    static ContentPart toolCallPart(std::string id, std::string name, std::string input) {
        ContentPart p;
        p.type = Type::ToolCall;
        p.toolCallId = std::move(id);
        p.toolName = std::move(name);
        p.input = std::move(input);
        return p;
    }
    static ContentPart toolResultPart(std::string id, std::string name, std::string output) {
        ContentPart p;
        p.type = Type::ToolResult;
        p.toolCallId = std::move(id);
        p.toolName = std::move(name);
        p.output = std::move(output);
        return p;
    }
};

struct Message {
    Role role = Role::User;
    std::vector<ContentPart> parts;
};

struct ToolDefinition {
    std::string name;
    std::string description;
    std::string inputSchema;  // JSON text; empty for none
};

// Everything a call may carry; unset members are left out of the request.
struct GenerateParams {
    std::vector<Message> messages;
    std::string system;
    std::vector<ToolDefinition> tools;
    std::optional<int64_t> maxTokens;
    std::optional<double> temperature;
    std::optional<double> topP;
    std::optional<int64_t> topK;
    std::optional<double> frequencyPenalty;
    std::optional<double> presencePenalty;
    std::optional<int64_t> seed;
    std::vector<std::string> stopSequences;
    // "auto", "none", "required", or the name of the one tool to call.
    std::optional<std::string> toolChoice;
    // Option name to value. Read: "useResponsesAPI" (bool, OpenAI kind),
    // "reasoningEffort" (string, OpenAI kinds).
    std::map<std::string, nlohmann::json> providerOptions;
};

// Token counts; input never includes the cache counts, so
// input + cacheRead + cacheWrite is the whole prompt.
struct Usage {
    int64_t inputTokens = 0;
    int64_t outputTokens = 0;
    int64_t totalTokens = 0;
    int64_t reasoningTokens = 0;
    int64_t cacheReadTokens = 0;
    int64_t cacheWriteTokens = 0;
    bool operator==(const Usage&) const = default;
};

struct ToolCall {
    std::string id;
    std::string name;
    std::string input;  // JSON text
    bool operator==(const ToolCall&) const = default;
};

struct ResponseMetadata {
    std::string id;
    std::string model;
};

// Finish reasons: "stop", "length", "tool-calls", "content-filter", "error",
// "other".
struct GenerateResult {
    std::string text;
    std::string reasoning;
    std::vector<ToolCall> toolCalls;
    std::string finishReason;
    Usage usage;
    ResponseMetadata response;
};

enum class ChunkType { Text, Reasoning, ToolCall, ToolCallStreamingStart, ToolCallDelta, Error, Finish };

// "text", "reasoning", "tool_call", "tool_call_streaming_start",
// "tool_call_delta", "error", "finish".
const char* chunkTypeName(ChunkType type);

// One streamed event. A stream brings, per tool call, one streaming start,
// its deltas and then the complete call (some providers send only the
// complete call); it ends with exactly one finish chunk carrying the usage,
// unless the upstream stopped before finishing.
struct StreamChunk {
    ChunkType type = ChunkType::Text;
    std::string text;          // Text, Reasoning
    std::string toolCallId;    // tool chunks
    std::string toolName;      // ToolCall, ToolCallStreamingStart
    std::string toolInput;     // whole input (ToolCall) or a piece of it
    std::string finishReason;  // Finish
    Usage usage;               // Finish
    std::optional<dv::Error> error;  // Error
    ResponseMetadata response;       // Finish: what the upstream told of itself
};

}  // namespace dv::llm
