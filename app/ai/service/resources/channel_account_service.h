/*
 * Declares the service that manages channel accounts, whose writes notify the gateway and whose
 * reads hide the stored key.
 */
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ai/model/ai_models.h"
#include "app/ai/model/request/ai_requests.h"
#include "app/ai/model/response/channel_responses.h"
#include "app/ai/service/ai_store.h"
#include "app/ai/service/relay/gateway_service.h"
#include "app/ai/service/vault.h"

namespace dv::ai {

struct ChannelAccountSaveParams {
    std::optional<db::Creator> caller;  // the signed-in caller; needed to create
    // Not owned. Save normalises this object in place and replaces its ApiKey with the stored
    // form, so the caller should not go on using it as the plain key.
    ChannelAccount* account = nullptr;
};


class ChannelAccountService {
public:
    ChannelAccountService() = default;
    ChannelAccountService(std::shared_ptr<GatewayService> gateway, std::shared_ptr<CredentialVault> vault,
                          AIStore store)
        : gateway_(std::move(gateway)), vault_(std::move(vault)), store_(std::move(store)) {}

    bool Save(const ChannelAccountSaveParams* params);
    bool ChangeStatus(const StatusChangeParams* params);
    bool Delete(const std::vector<int64_t>* ids);
    // The key is masked.
    ChannelAccount Get(int64_t id);
    db::PageResult<ChannelAccountPageRecord> Page(const ChannelAccountPageParams* params);

private:
    // The injected vault, or a newly made AES vault when there is none.
    std::shared_ptr<CredentialVault> vault() const;
    void invalidate();
    // May be null, as after default construction; writes then skip the notification.
    std::shared_ptr<GatewayService> gateway_;
    std::shared_ptr<CredentialVault> vault_;
    AIStore store_;
};

}  // namespace dv::ai
