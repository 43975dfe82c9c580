/*
 * Bounds paging input and rejects unusable ID lists before they reach a query; bad paging is
 * corrected silently, while a bad list throws.
 */
#include "app/ai/service/ai_store.h"

#include <algorithm>

namespace dv::ai {

db::PageInfo pageInfo(const db::PageInfo* info) {
    db::PageInfo out;
    if (!info) {
        out.Page = 1;
        out.PageSize = 10;
        return out;
    }
    out.SearchCount = info->SearchCount == 1 ? 1 : 0;
    out.Page = std::clamp<int64_t>(info->Page, 1, 1000000);
    // Size 0 becomes 10 rather than 1, and 5000 becomes 1000.
    out.PageSize = info->PageSize < 1 ? 10 : std::min<int64_t>(info->PageSize, 1000);
    return out;
}

void validateAIBulkIDs(const std::vector<int64_t>* ids, std::string_view emptyMessage) {
    if (!ids || ids->empty()) throw Error(std::string(emptyMessage));
    if (ids->size() > 1000) throw Error("单次批量操作不能超过 1000 条");
    if (std::find(ids->begin(), ids->end(), 0) != ids->end()) throw Error("批量操作包含无效 ID");
}

}  // namespace dv::ai
