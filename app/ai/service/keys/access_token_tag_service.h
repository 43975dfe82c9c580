#pragma once
// Tags that group gateway API keys.
#include <cstdint>
#include <vector>

#include "app/ai/model/ai_models.h"
#include "app/ai/model/request/keys_requests.h"
#include "app/ai/service/gateway_repository.h"
#include "core/db/db.h"

namespace dv::ai {

struct AccessTokenTagSaveParams {
    db::Creator caller;
    AccessTokenTag tag;
};

class AccessTokenTagService {
public:
    explicit AccessTokenTagService(DatabaseProvider db = globalDatabase) : db_(std::move(db)) {}

    bool Save(AccessTokenTagSaveParams params);
    // Tags and their links are deleted for real.
    bool Delete(const std::vector<int64_t>& ids);
    std::vector<AccessTokenTag> List();
    // `ids` is the complete list of tags in their new order.
    bool Sort(const AccessTokenTagSortParams& params);

private:
    db::Database& database();
    DatabaseProvider db_;
};

}  // namespace dv::ai
