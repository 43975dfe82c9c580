/*
 * Supplies the review's limits from the configuration and writes its error log entries. The limit
 * functions share one helper, which takes a fresh snapshot on each call and keeps nothing between
 * calls.
 */
#include "app/apps/code-review/service/review_config.h"

#include <exception>

#include "config/config.h"
#include "core/log.h"

namespace dv::review {

namespace {
// The member pointer selects the field. A missing snapshot counts as 0 and so ends in the
// fallback: with fallback 128, both 0 and -5 give 128, while 1 stays 1.
int64_t positiveOr(int64_t config::CodeReview::*key, int64_t fallback) {
    auto snapshot = config::get();
    int64_t v = snapshot ? (*snapshot).codeReview.*key : 0;
    return v > 0 ? v : fallback;
}
}  // namespace

int64_t reviewWorkerCount() { return positiveOr(&config::CodeReview::workerCount, 2); }
int64_t reviewQueueSize() { return positiveOr(&config::CodeReview::queueSize, 128); }
int64_t reviewGitTimeoutSec() { return positiveOr(&config::CodeReview::gitTimeoutSec, 120); }
int64_t reviewAITimeoutSec() { return positiveOr(&config::CodeReview::aiTimeoutSec, 180); }
// The fallback is 512 KiB.
int64_t reviewMaxDiffBytes() { return positiveOr(&config::CodeReview::maxDiffBytes, 524288); }
int64_t reviewMaxChangedFiles() { return positiveOr(&config::CodeReview::maxChangedFiles, 200); }

// A call with just a message resolves to this overload, as the other has no default argument.
void logReviewError(std::string_view message, const std::exception* error) {
    if (error)
        log::error(message, {{"error", *error}});
    else
        log::error(message);
}

void logReviewError(std::string_view message, const std::string& error) { log::error(message, {{"error", error}}); }

}  // namespace dv::review
