#pragma once
// The `code-review` section as the code review reads it. The loader keeps no
// defaults for it, so every reader applies its fallback here: 0, a negative
// value and a missing key behave alike.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace dv::review {

int64_t reviewWorkerCount();      // 2
int64_t reviewQueueSize();        // 128
int64_t reviewGitTimeoutSec();    // 120
int64_t reviewAITimeoutSec();     // 180
int64_t reviewMaxDiffBytes();     // 524288
int64_t reviewMaxChangedFiles();  // 200

// Writes the message at error level with the error under "error" (no field
// without one); does nothing before the logger is set.
void logReviewError(std::string_view message, const std::exception* error = nullptr);
void logReviewError(std::string_view message, const std::string& error);

}  // namespace dv::review
