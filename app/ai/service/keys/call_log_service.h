#pragma once
// The call-log list: every call for administrators, one key's calls in a
// reduced form for its holder.
#include <optional>

#include <nlohmann/json.hpp>

#include "app/ai/model/ai_models.h"
#include "app/ai/model/request/keys_requests.h"
#include "app/ai/service/gateway_repository.h"
#include "core/db/db.h"

namespace dv::ai {

// What a key holder sees of a call: no upstream identifiers, client address
// or pricing details.
nlohmann::json accessTokenCallLogJson(const CallLog& log);

class CallLogService {
public:
    explicit CallLogService(DatabaseProvider db = globalDatabase) : db_(std::move(db)) {}

    db::PageResult<CallLog> Page(const std::optional<CallLogPageParams>& params);
    // Page, with each record reduced; the caller restricts it to one key.
    db::PageResult<nlohmann::json> PageForAccessToken(const std::optional<CallLogPageParams>& params);

private:
    db::Database& database();
    DatabaseProvider db_;
};

}  // namespace dv::ai
