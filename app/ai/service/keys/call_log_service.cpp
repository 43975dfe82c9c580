/*
 * Lists stored calls page by page, newest first, and turns them into a smaller JSON form for key
 * holders. Both listings share one path: Page checks the filters, adds a condition for each one
 * set and runs the query, and PageForAccessToken calls it and converts the records. The database
 * is fetched through the provider on every call, so a missing one surfaces as an error at that
 * point.
 */
#include "app/ai/service/keys/call_log_service.h"

#include "app/ai/service/keys/access_token_service.h"
#include "toolkit/strings.h"
#include "core/error.h"

namespace dv::ai {

nlohmann::json accessTokenCallLogJson(const CallLog& l) {
    // A decimal string, because clients that read JSON numbers as doubles would round IDs above
    // 2^53.
    return {{"id", std::to_string(l.ID)},
            {"requestId", l.RequestId},
            {"model", l.Model},
            {"path", l.Path},
            {"method", l.Method},
            {"statusCode", l.StatusCode},
            {"promptTokens", l.PromptTokens},
            {"completionTokens", l.CompletionTokens},
            {"reasoningTokens", l.ReasoningTokens},
            {"cacheReadTokens", l.CacheReadTokens},
            {"cacheWriteTokens", l.CacheWriteTokens},
            {"inputImages", l.InputImages},
            {"outputImages", l.OutputImages},
            {"inputImageTokens", l.InputImageTokens},
            {"outputImageTokens", l.OutputImageTokens},
            {"totalTokens", l.TotalTokens},
            {"cost", l.Cost},
            {"latencyMs", l.LatencyMs},
            {"success", l.Success},
            {"errorMessage", l.ErrorMessage},
            {"createdAt", l.CreatedAt}};
}

db::Database& CallLogService::database() {
    db::Database* d = db_ ? db_() : nullptr;
    if (!d) throw Error(kDatabaseNotReady);
    return *d;
}

// Without params no filter applies. Filters that are set narrow the result together, and bad
// values throw before the query runs.
db::PageResult<CallLog> CallLogService::Page(const std::optional<CallLogPageParams>& params) {
    auto& d = database();
    auto q = d.query<CallLog>();
    std::optional<db::PageInfo> info;
    if (params) {
        const auto& p = *params;
        info = p.page;
        if (p.success != 0 && p.success != 1 && p.success != 2) throw Error("调用结果状态仅支持成功或失败");
        if (p.startAt < 0 || p.endAt < 0) throw Error("调用日志时间不能为负数");
        // Equal bounds pass: startAt 100 with endAt 100 selects calls created at exactly 100, as
        // both ends are inclusive.
        if (p.startAt > 0 && p.endAt > 0 && p.endAt < p.startAt) throw Error("调用日志结束时间不能早于开始时间");
        // Patterns as typed: "%" and "_" in them act as wildcards.
        if (auto kw = std::string(toolkit::trimSpace(p.keyword)); !kw.empty()) {
            std::string like = "%" + kw + "%";
            q.where("request_id LIKE ? OR model LIKE ? OR path LIKE ? OR client_ip LIKE ? OR error_message LIKE ?",
                    like, like, like, like, like);
        }
        if (!p.model.empty()) q.where("model LIKE ?", "%" + p.model + "%");
        if (p.providerId > 0) q.where("provider_id = ?", p.providerId);
        if (p.channelId > 0) q.where("channel_id = ?", p.channelId);
        if (p.accessTokenId > 0) q.where("access_token_id = ?", p.accessTokenId);
        // 0 means either outcome; 1 and 2 are compared with the column as they are.
        if (p.success != 0) q.where("success = ?", p.success);
        if (p.startAt > 0) q.where("created_at >= ?", p.startAt);
        if (p.endAt > 0) q.where("created_at <= ?", p.endAt);
    }
    q.orderBy("created_at DESC");
    return q.page(boundedPageInfo(info));
}

// An accessTokenId of 0 or less adds no condition in Page, so it must be positive to keep the list
// to one key.
db::PageResult<nlohmann::json> CallLogService::PageForAccessToken(const std::optional<CallLogPageParams>& params) {
    auto page = Page(params);
    db::PageResult<nlohmann::json> out;
    // Total and the page bounds carry over unchanged, since each record yields exactly one JSON
    // object.
    out.Total = page.Total;
    out.Page = page.Page;
    out.PageSize = page.PageSize;
    for (const auto& log : page.Records) out.Records.push_back(accessTokenCallLogJson(log));
    return out;
}

}  // namespace dv::ai
