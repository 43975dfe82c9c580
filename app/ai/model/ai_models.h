/*
 * Plain records of the gateway, whose public fields are tied to columns by the member pointers in
 * each table() description. A field added here is not stored until it is given a .col entry there.
 * Numbers start at zero in memory whatever default the column has, so code that creates a record
 * must set the values it wants. All but AccessTokenTagRelation build on db::MODEL and share its
 * base columns.
 */
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/db/record.h"

namespace dv::ai {

struct Provider : db::MODEL {
    std::string Name;
    std::string Code;
    std::string Icon;
    std::string Protocol;
    std::string BaseUrl;
    std::string Models;
    int64_t TimeoutMs = 0;
    uint32_t Status = 0;
    std::string Remark;
    static const db::Table<Provider>& table();
};

struct Channel : db::MODEL {
    int64_t ProviderId = 0;
    std::string Name;
    std::string ModelPricing;
    int64_t Priority = 0;
    int64_t Weight = 0;
    // Left out of the JSON at zero, unlike the other numbers declared in this struct.
    int64_t ProxyId = 0;
    int64_t Rpm = 0;
    int64_t Tpm = 0;
    // Starts at 0 while the column default is 1; multiplying by a value that was never set would
    // give a cost of 0.
    double CostMultiplier = 0;
    uint32_t Status = 0;
    std::string Remark;
    static const db::Table<Channel>& table();
    // Insert hook: blank pricing is stored as "[]".
    void beforeCreate();
};

struct ChannelAccount : db::MODEL {
    int64_t ChannelId = 0;
    std::string Name;
    std::string ApiKey;
    std::string Models;
    uint32_t Status = 0;
    std::string Remark;
    static const db::Table<ChannelAccount>& table();
};

struct Proxy : db::MODEL {
    std::string Name;
    std::string Scheme;
    std::string Host;
    int64_t Port = 0;
    std::string Username;
    std::string Password;
    std::string Region;
    uint32_t Status = 0;
    std::string Remark;
    static const db::Table<Proxy>& table();
};

struct AccessToken : db::MODEL {
    // Optional, unlike the field of the same name in ChannelAccount.
    int64_t ChannelId = 0;
    std::string Name;
    std::string Token;
    std::string Models;
    std::string IpRule;
    std::string RateLimitRule;
    int64_t Rpm = 0;
    int64_t Tpm = 0;
    double QuotaAmount = 0;
    double UsedAmount = 0;
    // Whole numbers add up exactly, where repeated additions to the double amounts above can
    // drift.
    int64_t QuotaMicroUsd = 0;
    int64_t UsedMicroUsd = 0;
    int64_t SuccessCount = 0;
    int64_t FailureCount = 0;
    int64_t PromptTokensTotal = 0;
    int64_t CompletionTokensTotal = 0;
    int64_t ReasoningTokensTotal = 0;
    int64_t CacheReadTokensTotal = 0;
    int64_t CacheWriteTokensTotal = 0;
    int64_t LastUsedAt = 0;
    int64_t ExpireAt = 0;
    uint32_t Status = 0;
    std::string Remark;
    std::vector<int64_t> TagIds;  // not a column
    static const db::Table<AccessToken>& table();
};

struct AccessTokenTag : db::MODEL {
    std::string Name;
    std::string Remark;
    int64_t Sort = 0;
    static const db::Table<AccessTokenTag>& table();
};

// Has no id of its own: the two ids together identify a row, so a link is found or removed by the
// pair.
struct AccessTokenTagRelation : db::Record {
    int64_t AccessTokenId = 0;
    int64_t TagId = 0;
    int64_t CreatedAt = 0;
    static const db::Table<AccessTokenTagRelation>& table();
};

struct CallLog : db::MODEL {
    std::string RequestId;
    int64_t AccessTokenId = 0;
    int64_t ProviderId = 0;
    int64_t ChannelId = 0;
    std::string Model;
    std::string Path;
    std::string Method;
    std::string ClientIp;
    int64_t StatusCode = 0;
    int64_t PromptTokens = 0;
    int64_t CompletionTokens = 0;
    int64_t ReasoningTokens = 0;
    int64_t CacheReadTokens = 0;
    int64_t CacheWriteTokens = 0;
    int64_t InputImages = 0;
    int64_t OutputImages = 0;
    int64_t InputImageTokens = 0;
    int64_t OutputImageTokens = 0;
    int64_t TotalTokens = 0;
    std::string PricingModel;
    std::string PricingSnapshot;
    // Held as a double in memory but as a decimal with eight places in the table, so finer digits
    // are lost on storage.
    double StandardCost = 0;
    double Cost = 0;
    int64_t StandardCostMicroUsd = 0;
    int64_t CostMicroUsd = 0;
    double CostMultiplier = 0;
    int64_t LatencyMs = 0;
    // A number, not a bool, to match the SmallInt column. It starts at 0 although the column
    // default is 1, so a successful call has to set it.
    uint32_t Success = 0;
    std::string ErrorMessage;
    static const db::Table<CallLog>& table();
};

// Registers the eight tables with the migration (idempotent); called by
// initialize::registerSchemas.
void registerAITables();

}  // namespace dv::ai
