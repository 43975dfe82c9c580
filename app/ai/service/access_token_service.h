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

struct AccessTokenSaveResult {
    bool success = false;
    std::string token;  // the plain key, on create only
};
void to_json(nlohmann::json& j, const AccessTokenSaveResult& r);

struct AccessTokenSecret {
    std::string token;
};
void to_json(nlohmann::json& j, const AccessTokenSecret& s);


// A key of the page with its channel, provider and tags.
struct AccessTokenPageRecord {
    AccessToken token;
    std::string channelName;
    std::string providerName;
    std::optional<std::vector<AccessTokenTag>> tags;  // null when the key has none
};
void to_json(nlohmann::json& j, const AccessTokenPageRecord& r);

struct AccessTokenStatisticRecord {
    int64_t tokenId = 0;
    std::string tokenName;
    uint32_t status = 0;
    int64_t callCount = 0, successCount = 0, failureCount = 0;
    int64_t promptTokens = 0, completionTokens = 0, reasoningTokens = 0, cacheReadTokens = 0, cacheWriteTokens = 0,
            totalTokens = 0;
    int64_t lastUsedAt = 0;
};

struct AccessTokenModelStatistic {
    std::string model;
    int64_t callCount = 0, successCount = 0, failureCount = 0;
    int64_t promptTokens = 0, completionTokens = 0, reasoningTokens = 0, cacheReadTokens = 0, cacheWriteTokens = 0,
            totalTokens = 0;
    double cost = 0;
    int64_t avgLatencyMs = 0;
    int64_t lastUsedAt = 0;
};

struct AccessTokenStatistics {
    int64_t startAt = 0, endAt = 0;
    int64_t total = 0, page = 0, pageSize = 0;
    int64_t tokenCount = 0, activeTokenCount = 0;
    int64_t callCount = 0, successCount = 0, failureCount = 0, totalTokens = 0;
    std::vector<AccessTokenModelStatistic> modelStatistics;
    std::vector<AccessTokenStatisticRecord> items;
};
void to_json(nlohmann::json& j, const AccessTokenStatisticRecord& r);
void to_json(nlohmann::json& j, const AccessTokenModelStatistic& r);
void to_json(nlohmann::json& j, const AccessTokenStatistics& r);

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
