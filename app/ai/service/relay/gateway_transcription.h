#pragma once
// Audio transcription uploads, and the speech recognition of Qwen, which has
// no transcription endpoint: the form becomes a chat request carrying the
// audio as one "input_audio" part, and the chat answer a transcription.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "llm/http_client.h"

namespace dv::ai {

inline constexpr size_t kTranscriptionBodyLimit = 27262976;  // 26 MiB
inline constexpr size_t kTranscriptionMaxFileBytes = 26214400;  // 25 MiB
inline constexpr size_t kTranscriptionMaxFieldBytes = 65536;
inline constexpr const char* kTranscriptionPath = "/audio/transcriptions";

// The endpoint's check of the upload. Throws dv::Error with status 415 (not
// a multipart form with a boundary), 413 (file over 25 MiB) or 400.
void validateAudioTranscriptionRequest(std::string_view body, std::string_view contentType);

struct QwenASRMultipartRequest {
    std::string model;
    std::string audio;
    std::string audioMediaType;
    std::string language;
    std::optional<bool> enableITN;
    std::optional<nlohmann::json> asrOptions;  // an object
    std::string responseFormat;
};

// Throws dv::Error (400) with the reason.
QwenASRMultipartRequest parseQwenASRMultipartRequest(std::string_view body, std::string_view contentType);

// The part's own type, else the type of its file name's extension, else
// the type sniffed from the bytes; lower-case, without parameters.
std::string qwenASRAudioMediaType(std::string_view partContentType, std::string_view fileName, std::string_view audio);
// Media type by file extension ("" when unknown); `ext` with its dot.
std::string mediaTypeByExtension(std::string_view ext);
// Content sniffing after the WHATWG MIME Sniffing standard.
std::string sniffContentType(std::string_view data);

// True for exactly "/audio/transcriptions" on a "qwen" or "dashscope" provider.
bool isQwenTranscriptionTarget(std::string_view path, std::string_view providerProtocol);

struct AdaptedRequest {
    std::string path;
    std::string body;
    std::string contentType;
    std::string responseFormat;  // "json" or "text"
};
AdaptedRequest adaptQwenTranscriptionRequest(std::string_view body, std::string_view contentType);

struct AdaptedResponse {
    std::string body;
    llm::Headers headers;
};
// Throws dv::Error (502) for an answer without a transcript.
AdaptedResponse adaptQwenTranscriptionResponse(std::string_view body, const llm::Headers& headers,
                                               std::string_view responseFormat);
std::string qwenASRResponseText(const nlohmann::json& content);

}  // namespace dv::ai
