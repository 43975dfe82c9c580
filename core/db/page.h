#pragma once
// Paging of list requests.
#include <cstdint>
#include <functional>
#include <limits>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db/database.h"

namespace dv::db {

// Embedded at the top of every page request record.
struct PageInfo {
    int64_t SearchCount = 0;  // 0: count the matching rows first; else skip the count
    int64_t Page = 0;         // from 1
    int64_t PageSize = 0;

    // page (below 1 -> 1), page size (below 1 -> 10), row offset. An offset
    // past 64 bits saturates, so a page beyond the last row stays empty
    // instead of wrapping round to the first rows.
    std::tuple<int64_t, int64_t, int64_t> PageOffset() const {
        int64_t page = Page < 1 ? 1 : Page;
        int64_t size = PageSize < 1 ? 10 : PageSize;
        int64_t offset = page - 1 > std::numeric_limits<int64_t>::max() / size ? std::numeric_limits<int64_t>::max()
                                                                                 : (page - 1) * size;
        return {page, size, offset};
    }
};
// JSON names searchCount, page, pageSize (left out when 0); reading matches
// them without regard to letter case and ignores other keys.
void to_json(nlohmann::json& j, const PageInfo& p);
void from_json(const nlohmann::json& j, PageInfo& p);

template <class T>
struct PageResult {
    int64_t Total = 0;
    int64_t Page = 0;
    int64_t PageSize = 0;
    std::vector<T> Records;
};
// Always all four keys, in the order total, page, pageSize, records (kept
// where J keeps order); records is a list, never null.
template <class J, class T>
    requires nlohmann::detail::is_basic_json<J>::value
void to_json(J& j, const PageResult<T>& r) {
    j = J::object();
    j["total"] = r.Total;
    j["page"] = r.Page;
    j["pageSize"] = r.PageSize;
    J records = J::array();
    for (const auto& rec : r.Records) {
        if constexpr (std::is_constructible_v<J, const T&>)
            records.push_back(J(rec));
        else
            records.push_back(J(nlohmann::json(rec)));
    }
    j["records"] = std::move(records);
}

// Counts (unless searchCount is set), then fetches one page. A count of 0
// answers empty records without fetching. Errors propagate (no records).
template <class T, class Q>
PageResult<T> CallPage(Q& query, const PageInfo& info, const std::function<int64_t(Q&)>& count,
                       const std::function<std::vector<T>(Q&, int64_t limit, int64_t offset)>& fetch) {
    auto [page, size, offset] = info.PageOffset();
    PageResult<T> out;
    out.Page = page;
    out.PageSize = size;
    if (info.SearchCount == 0) {
        out.Total = count(query);
        if (out.Total == 0) return out;
    }
    out.Records = fetch(query, size, offset);
    return out;
}

template <class T>
PageResult<T> Query<T>::page(const PageInfo& info) const {
    Query q = *this;
    return CallPage<T, Query>(
        q, info, [](Query& x) { return x.count(); },
        [](Query& x, int64_t limit, int64_t offset) { return x.limit(limit).offset(offset).all(); });
}

// Page of Part helpers: a prepared query and its page.
template <class T>
PageResult<T> Page(const Query<T>& query, const PageInfo& info) {
    return query.page(info);
}

}  // namespace dv::db
