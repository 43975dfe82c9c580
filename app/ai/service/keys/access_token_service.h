#pragma once
// Gateway API keys: sign-in checks, administration and usage statistics.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ai/model/ai_models.h"
#include "app/ai/model/request/keys_requests.h"
#include "app/ai/model/response/keys_responses.h"
#include "app/ai/service/ai_store.h"
#include "app/ai/service/gateway_repository.h"
#include "core/db/db.h"

namespace dv::ai {

class CredentialVault;
class AccessTokenIndex;

struct AccessTokenSaveParams {
    db::Creator caller;
    AccessToken token;
    bool tagIdsGiven = false;  // the body carried "tagIds" (an empty list included)
};


class AccessTokenService {
public:
    AccessTokenService(std::shared_ptr<CredentialVault> vault = nullptr, DatabaseProvider db = globalDatabase,
                       AccessTokenIndex* index = nullptr);

    // Sign-in with a key: the enabled, unexpired key whose text is `presented`
    // and whose IP rule admits `clientIp`.
    AccessToken Authenticate(const std::string& presented, const std::string& clientIp);
    // May the key of a key-holder session still be used?
    void ValidateSession(int64_t tokenId, const std::string& clientIp);

    // (plain text, sealed text); "DORVEX_AI_ENCRYPTION_KEY is required"
    // without a master key.
    std::pair<std::string, std::string> generateEncryptedToken();

    AccessTokenSaveResult Save(AccessTokenSaveParams params);
    AccessToken Get(int64_t id);
    AccessTokenSecret GetRawToken(int64_t id);
    AccessTokenSecret ResetToken(const AccessTokenResetParams& params);
    bool ChangeStatus(const StatusChangeParams& params);
    bool UpdateTags(const AccessTokenTagUpdateParams& params);
    bool Delete(const std::vector<int64_t>& ids);
    db::PageResult<AccessTokenPageRecord> Page(const std::optional<AccessTokenPageParams>& params);
    AccessTokenStatistics Statistics(const std::optional<AccessTokenStatisticsParams>& params);

private:
    db::Database& database();

    std::shared_ptr<CredentialVault> vault_;
    DatabaseProvider db_;
    AccessTokenIndex* index_;
};

// The trimmings of a save: names and remark trimmed, models as a clean list,
// both rules in their stored form, rpm 60 when not positive, status 1 or 2.
void normalizeAccessToken(AccessToken& token);
// Zero IDs and repeats dropped, first occurrence first.
std::vector<int64_t> uniqueNonZeroIds(const std::vector<int64_t>& ids);

// The gateway's page bounds (pageInfo) of optional page parameters.
db::PageInfo boundedPageInfo(const std::optional<db::PageInfo>& info);

}  // namespace dv::ai
