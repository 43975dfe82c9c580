#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace dv::sys {

// Who makes a change: the `id` and `username` of the caller's token claims.
struct Caller {
    int64_t id = 0;
    std::string username;
};

int64_t nowMilli();
int64_t newId();
std::string newUuid();

// 2 stays 2, every other value becomes 1.
inline int64_t normalDisable(int64_t status) { return status == 2 ? 2 : 1; }

// The paging rule of every system list.
struct PageInfo {
    int64_t searchCount = 0;
    int64_t page = 0;
    int64_t pageSize = 0;
    // page below 1 -> 1, size below 1 -> 10.
    void normalise();
    int64_t offset() const { return (page - 1) * pageSize; }
};

struct PageResult {
    int64_t total = 0;
    int64_t page = 0;
    int64_t pageSize = 0;
    nlohmann::json records = nlohmann::json::array();
};
void to_json(nlohmann::json& j, const PageResult& p);

// The error text of a lookup that finds no live row.
inline constexpr const char* kRecordNotFound = "record not found";

}  // namespace dv::sys
