#pragma once
// The structured review asked of the model, as parsed from its answer and
// stored on the task.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace dv::review {

// One finding of a review, members in this order wherever it is encoded.
struct Finding {
    std::string severity;
    std::string file;
    int64_t line = 0;
    std::string category;
    std::string title;
    std::string description;
    std::string suggestion;
};

struct AIReviewResult {
    std::string riskLevel;
    std::string summary;
    std::vector<Finding> findings;
    std::string report;
};

inline constexpr const char* kRiskUnknown = "unknown";
inline constexpr const char* kNotJSONSummary = "AI 已完成评审，但返回内容不是标准 JSON";

// The model's answer: a JSON object, optionally in a code fence; anything
// else gives risk "unknown", a fixed summary and the whole answer as report.
AIReviewResult parseAIReview(const std::string& answer);
// The findings as a JSON array ("[]" when none).
std::string encodeFindings(const std::vector<Finding>& findings);
// Findings of a task's stored text; a blank or undecodable text gives none.
std::vector<Finding> decodeFindings(const std::string& text);

}  // namespace dv::review
