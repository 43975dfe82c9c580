// The text of a review notification.
#include "toolkit/strings.h"
#include "app/apps/code-review/service/push_channel_service.h"

namespace dv::review {

// A limit of zero or less means no limit; the text is still trimmed.
std::string truncateReviewPushText(const std::string& text, int n) {
    std::string_view t = toolkit::trimSpace(text);
    if (n <= 0) return std::string(t);
    // Code points; a byte outside a valid sequence counts as one.
    std::vector<size_t> starts;
    // Collects the byte offset at which each character starts, so the cut below cannot split one.
    // Stepping by at least one byte keeps the loop from hanging where decoding reports length 0.
    for (size_t i = 0; i < t.size();) {
        starts.push_back(i);
        char32_t cp = 0;
        size_t len = toolkit::decodeUtf8(t, i, cp);
        i += len ? len : 1;
    }
    if (starts.size() <= static_cast<size_t>(n)) return std::string(t);
    // The ellipsis takes one of the n places: "abcdef" with n = 4 has its fourth start at offset 3
    // and becomes "abc…".
    return std::string(t.substr(0, starts[n - 1])) + "…";
}

// Gives, for example, "[high] Title（src/a.cpp:12）". The headline falls back from title to
// description to a fixed text; the line number is dropped unless positive, and the brackets go
// when there is no file.
std::string formatReviewPushFinding(const Finding& f) {
    std::string severity = std::string(toolkit::trimSpace(f.severity));
    if (severity.empty()) severity = "提示";
    std::string headline = std::string(toolkit::trimSpace(f.title));
    if (headline.empty()) headline = std::string(toolkit::trimSpace(f.description));
    if (headline.empty()) headline = "发现待关注问题";
    headline = truncateReviewPushText(headline, 160);
    std::string location = std::string(toolkit::trimSpace(f.file));
    if (!location.empty() && f.line > 0) location += ":" + std::to_string(f.line);
    if (location.empty()) return "[" + severity + "] " + headline;
    return "[" + severity + "] " + headline + "（" + location + "）";
}

// The summary is trimmed and held to 300 characters; project, repository, title and risk level are
// inserted as stored.
std::string buildReviewPushMessage(const Task& task, const Project& project) {
    std::string summary = std::string(toolkit::trimSpace(task.Summary));
    if (summary.empty()) summary = "暂无风险摘要";
    summary = truncateReviewPushText(summary, 300);
    std::string out = "代码评审结果\n项目：" + project.Name + "\n仓库：" + task.RepositoryName + "\n标题：" + task.Title +
                      "\n风险等级：" + task.RiskLevel + "\n风险摘要：" + summary + "\n\n重点提示：";
    auto findings = decodeFindings(task.Findings);
    // Shows the first three findings in stored order. With five, three lines are followed by a
    // note that 2 remain.
    for (size_t i = 0; i < findings.size() && i < 3; ++i) out += "\n- " + formatReviewPushFinding(findings[i]);
    if (findings.size() > 3)
        out += "\n还有 " + std::to_string(findings.size() - 3) + " 条问题，请前往系统查看完整报告";
    else if (findings.empty())
        out += "\n暂无结构化问题";
    out += "\n\n更多详情请前往系统“AI 应用 > 代码评审 > 评审任务”查看完整报告。";
    return out;
}

}  // namespace dv::review
