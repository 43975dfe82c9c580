#include "app/ai/service/keys/access_token_rules.h"

#include <algorithm>

#include "app/ai/service/keys/ip_rule.h"
#include "app/ai/service/model_list.h"
#include "app/ai/service/pricing.h"
#include "app/ai/service/keys/spend_rule.h"
#include "app/ai/service/validation.h"
#include "core/error.h"

namespace dv::ai {

void validateAccessToken(const AccessToken& t, const AIStore& store) {
    if (t.Name.empty()) throw Error("访问 Token 名称不能为空");
    validateTextFields({{t.Name, 80, "访问 Token 名称"}, {t.Models, 1000, "访问 Token 模型列表"}, {t.Remark, 255, "访问 Token 备注"}});
    validateByteFields({{t.IpRule, 65536, "API 密钥 IP 规则"}, {t.RateLimitRule, 4096, "API 密钥消费限制规则"}});
    if (t.Rpm < 0 || t.Tpm < 0) throw Error("访问 Token 限额不能为负数");
    validateUSD("访问 Token 成本额度", t.QuotaAmount);
    validateAccessTokenIPRule(t.IpRule);
    validateAccessTokenRateLimitRule(t.RateLimitRule);
    if (t.ExpireAt < 0) throw Error("API 密钥过期时间不能为负数");
    if (t.ChannelId == 0) throw Error("API 密钥关联渠道不能为空");
    if (!store.Query<Channel>().whereEq("id", t.ChannelId).forUpdate().find()) throw Error("API 密钥关联的渠道不存在");
    auto models = splitModels(t.Models);
    if (models.empty()) throw Error("API 密钥关联渠道模型不能为空");
    std::vector<std::string> offered;
    for (const auto& account : store.Query<ChannelAccount>().where("channel_id = ? AND status = ?", t.ChannelId, 1).all())
        for (auto& name : accountGatewayModels(account.Models)) offered.push_back(std::move(name));
    offered = uniqueStrings(offered);
    if (std::find(offered.begin(), offered.end(), "*") != offered.end()) return;
    for (const auto& m : models)
        if (std::find(offered.begin(), offered.end(), m) == offered.end())
            throw Error("API 密钥模型 " + m + " 不在关联号池可用模型中");
}

}  // namespace dv::ai
