/*
 * Checks the text steps around an AI review: reading the model's answer, building the prompts,
 * making text fit to store, and composing the push message. Each test passes in plain strings or
 * hand-filled values and needs no server or database. Most results are compared to the letter, so
 * a change of wording in a prompt or message has to be made here too.
 */
#include <gtest/gtest.h>

#include "app/apps/code-review/service/push_channel_service.h"
#include "app/apps/code-review/service/review_executor.h"
#include "app/apps/code-review/service/review_result.h"

namespace dv::review {
namespace {

// An answer that is not one JSON object of the expected types is kept whole as the report, with
// unknown risk and a fixed summary. A single wrong type, such as a line given as "3", is enough
// for that. A missing risk becomes low, and a missing report takes the summary.
TEST(ReviewResult, AnswersTable) {
    // The finding lists its keys out of order and lacks some; encoding writes them in a fixed
    // order with empty texts for the missing ones.
    const std::string object =
        R"({"riskLevel":"high","summary":"S","findings":[{"line":3,"file":"a.go","severity":"major"}],"report":"R"})";
    struct Case {
        const char* name;
        std::string answer;
        const char* risk;
        const char* summary;
        std::string findings;
        std::string report;
    } cases[] = {
        {"plain object", object, "high", "S",
         R"([{"severity":"major","file":"a.go","line":3,"category":"","title":"","description":"","suggestion":""}])", "R"},
        {"fenced json", "```json\n" + object + "\n```", "high", "S", "", "R"},
        {"fenced plain", "  ```\n" + object + "\n```  ", "high", "S", "", "R"},
        {"summary only", R"({"Summary":"only"})", "low", "only", "[]", "only"},
        {"other risk word kept", R"({"riskLevel":"severe","summary":"x"})", "severe", "x", "[]", "x"},
        {"prose before", "Here: " + object, kRiskUnknown, kNotJSONSummary, "[]", "Here: " + object},
        {"line as text", R"({"summary":"s","findings":[{"line":"3"}]})", kRiskUnknown, kNotJSONSummary, "[]",
         R"({"summary":"s","findings":[{"line":"3"}]})"},
        {"two objects", object + object, kRiskUnknown, kNotJSONSummary, "[]", object + object},
        {"a list", "[]", kRiskUnknown, kNotJSONSummary, "[]", "[]"},
    };
    for (const auto& c : cases) {
        auto r = parseAIReview(c.answer);
        EXPECT_EQ(r.riskLevel, c.risk) << c.name;
        EXPECT_EQ(r.summary, c.summary) << c.name;
        EXPECT_EQ(r.report, c.report) << c.name;
        // An empty `findings` in the table means not compared; a result without findings encodes
        // as "[]".
        if (!c.findings.empty()) {
            EXPECT_EQ(encodeFindings(r.findings), c.findings) << c.name;
        }
    }
}

TEST(ReviewResult, Prompts) {
    EXPECT_EQ(reviewSystemPrompt("  "), reviewSystemPrompt(""));
    EXPECT_EQ(reviewSystemPrompt("  rule one \n"), reviewSystemPrompt("") + "\n项目补充规则：\nrule one");
    Task t;
    t.RepositoryName = "acme/app";
    t.EventType = "push";
    t.Title = "Push refs/heads/main";
    t.Author = "ann";
    t.HeadSHA = "abc1234";
    // The numbers are files, added and deleted lines. No base SHA is set, and its label is still
    // printed.
    EXPECT_EQ(reviewUserPrompt("-a\n+b", 2, 5, 1, true, t),
              "仓库：acme/app\n事件：push\n标题：Push refs/heads/main\n作者：ann\nBase SHA：\nHead SHA：abc1234\n"
              "文件数：2\n新增：5\n删除：1\nDiff 是否截断：是，结论中必须明确说明评审范围受限\n\n```diff\n-a\n+b\n```");
    EXPECT_NE(reviewUserPrompt("", 0, 0, 0, false, t).find("Diff 是否截断：否\n"), std::string::npos);
}

TEST(ReviewResult, StorableTextIsValidUtf8WithoutNul) {
    // The length is given because the literal would otherwise end at the NUL. The NUL is dropped,
    // and the two bad bytes together become one U+FFFD.
    EXPECT_EQ(storableText(std::string("a\0b\xff\xfe", 5)), "ab\xEF\xBF\xBD");
    std::string chinese;
    for (int i = 0; i < 1000; ++i) chinese += "错";  // 3000 bytes
    auto cut = storableText(chinese, 2000);
    // Each character takes 3 bytes, so 666 of them fit into 2000 bytes: 666 * 3 = 1998.
    EXPECT_EQ(cut.size(), 1998u);  // never half a character
    EXPECT_EQ(storableText(std::string(3000, 'x'), 2000).size(), 2000u);
}

TEST(ReviewPushMessage, SummaryFindingsAndCuts) {
    EXPECT_EQ(truncateReviewPushText(std::string(300, 'a'), 300), std::string(300, 'a'));
    std::string long400;
    for (int i = 0; i < 400; ++i) long400 += "字";
    std::string want299;
    for (int i = 0; i < 299; ++i) want299 += "字";
    // The limit counts characters, not bytes, and includes the ellipsis: 299 + 1 = 300.
    EXPECT_EQ(truncateReviewPushText(long400, 300), want299 + "…");
    EXPECT_EQ(truncateReviewPushText("  x  ", 0), "x");

    struct Case {
        Finding f;
        const char* want;
    } cases[] = {
        {{"high", "a.go", 12, "", "Bug", "", ""}, "[high] Bug（a.go:12）"},
        {{"", "a.go", 0, "", "", "desc", ""}, "[提示] desc（a.go）"},
        {{" low ", "", 7, "", "", "", ""}, "[low] 发现待关注问题"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatReviewPushFinding(c.f), c.want);

    Project p;
    p.Name = "app";
    Task t;
    t.RepositoryName = "acme/app";
    t.Title = "T";
    t.RiskLevel = "low";
    t.Findings = "[]";
    EXPECT_EQ(buildReviewPushMessage(t, p),
              "代码评审结果\n项目：app\n仓库：acme/app\n标题：T\n风险等级：low\n风险摘要：暂无风险摘要\n\n重点提示：\n"
              "暂无结构化问题\n\n更多详情请前往系统“AI 应用 > 代码评审 > 评审任务”查看完整报告。");
}

}  // namespace
}  // namespace dv::review
